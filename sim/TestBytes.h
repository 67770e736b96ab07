// Byte strings in the simulator's tests: joining pieces, big-endian fields, text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sim::test_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
inline Bytes W16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes W32(uint32_t v) { return Cat({W16(v >> 16), W16(v & 0xFFFF)}); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace sim::test_bytes
