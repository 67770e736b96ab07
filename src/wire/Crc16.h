// CRC-16 of the packet frames (the Modbus RTU CRC): initial value 0xFFFF, reflected
// polynomial 0xA001, no final XOR. A frame followed by its CRC (low byte first) checks
// to 0x0000.
#pragma once

#include <cstddef>
#include <cstdint>

namespace firmcaster {

// Folds one byte into a running CRC and returns the new value.
uint16_t CrcUpdate(uint16_t crc, uint8_t byte);

// CRC of a whole buffer, starting from `crc` (0xFFFF for a new frame).
uint16_t Crc16(const uint8_t* data, size_t size, uint16_t crc = 0xFFFF);

}  // namespace firmcaster
