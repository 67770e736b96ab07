// The two values a unit's boot loader reports for the software area of its flash
// (Checksum and CheckWord), computed from the area's bytes alone:
//   Checksum  = Fletcher-32 over 16-bit big-endian words (FileChecks.h)
//   CheckWord = CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001), the CRC value
//               itself, not byte-swapped
// Nothing but these two pure functions is needed, so the virtual unit compiles this file
// (with FileChecks.cpp and the wire CRC) to report what its own flash holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace firmcaster {

struct FlashCheckValues {
  uint32_t checksum = 0;
  uint16_t checkWord = 0;
  bool operator==(const FlashCheckValues&) const = default;
};

// The values for the bytes of a software area.
FlashCheckValues FlashChecksum(const uint8_t* flash, size_t size);

}  // namespace firmcaster
