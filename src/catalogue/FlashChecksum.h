// The flash checksum rule: the two values a unit's boot loader reports for the software in
// its flash (Checksum and CheckWord), and that the catalogue carries for each software
// image so that the program can tell whether a unit already holds that image.
//
// The software area is the range from the lowest address that the software image's records
// write to the last byte they write, as erased flash (0xFF) with the records' data laid in
// their stored order (a later record overwrites an earlier one). Over the bytes of that
// range:
//   Checksum  = Fletcher-32 over 16-bit big-endian words (FileChecks.h)
//   CheckWord = CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001), the CRC value
//               itself, not byte-swapped
//
// No program state is used here; the two values themselves come from FlashCheckValues.h,
// which the virtual unit shares to compute its reports from its own flash contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue/FlashCheckValues.h"

namespace firmcaster {

// The largest software area the rule accepts (the biggest flash of the units' MCUs is 2 MiB).
constexpr size_t kMaxFlashSpan = 16u << 20;

// The software area an image writes: its first address and its bytes. False for a damaged
// container, a container without records, or records spread over more than kMaxFlashSpan.
bool ImageFlashSpan(const uint8_t* image, size_t length, uint32_t* firstAddress,
                    std::vector<uint8_t>* span);

// The values a unit reports once exactly this image is in its flash.
bool ImageFlashChecksum(const uint8_t* image, size_t length, FlashCheckValues* values);

}  // namespace firmcaster
