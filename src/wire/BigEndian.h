// Multi-byte fields on the wire are big-endian: readers and writers over byte arrays.
#pragma once

#include <cstdint>

namespace firmcaster {

constexpr uint16_t BigEndianWord(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

constexpr uint32_t BigEndianLong(const uint8_t* bytes) {
  return uint32_t{BigEndianWord(bytes)} << 16 | BigEndianWord(bytes + 2);
}

constexpr void StoreBigEndianWord(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

constexpr void StoreBigEndianLong(uint8_t* bytes, uint32_t value) {
  StoreBigEndianWord(bytes, static_cast<uint16_t>(value >> 16));
  StoreBigEndianWord(bytes + 2, static_cast<uint16_t>(value));
}

}  // namespace firmcaster
