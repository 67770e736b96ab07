#include "wire/Crc16.h"

namespace firmcaster {

uint16_t CrcUpdate(uint16_t crc, uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) {
    const bool carry = (crc & 1) != 0;
    crc >>= 1;
    if (carry) crc ^= 0xA001;
  }
  return crc;
}

uint16_t Crc16(const uint8_t* data, size_t size, uint16_t crc) {
  for (size_t i = 0; i < size; ++i) crc = CrcUpdate(crc, data[i]);
  return crc;
}

}  // namespace firmcaster
