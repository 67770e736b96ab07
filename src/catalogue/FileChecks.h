// The two check values the program computes over file data on its own side: the 32-bit
// Fletcher checksum that follows boot loader and software update files, and FileCrc, the
// CRC-16 of a file in the byte order it is transmitted in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace firmcaster {

// Fletcher-32 over 16-bit big-endian words (a final odd byte is the high byte of a word
// whose low byte is 0): both sums start at 0xFFFF and are folded every 359 words and twice
// at the end; the result is sum2 << 16 | sum1. "abcdef" gives 0x50562A2D.
uint32_t Fletcher32(const uint8_t* data, size_t size);

// CRC-16/MODBUS of the data (initial 0xFFFF, reflected polynomial 0xA001) with its two
// bytes swapped, so that the value's high byte is the CRC byte sent first. "123456789"
// has the CRC 0x4B37 and the FileCrc 0x374B.
uint16_t FileCrc(const uint8_t* data, size_t size);

}  // namespace firmcaster
