// Byte helpers for tests that play a unit: CRC-framed packets and big-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/Crc16.h"

namespace firmcaster {

namespace frame_testing {

using Bytes = std::vector<uint8_t>;

// The packet with its CRC, low byte first.
inline Bytes Framed(Bytes packet) {
  const uint16_t crc = Crc16(packet.data(), packet.size());
  packet.push_back(static_cast<uint8_t>(crc & 0xFF));
  packet.push_back(static_cast<uint8_t>(crc >> 8));
  return packet;
}
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline uint32_t Get16(const Bytes& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
inline uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) << 16 | Get16(b, at + 2); }

}  // namespace frame_testing

}  // namespace firmcaster
