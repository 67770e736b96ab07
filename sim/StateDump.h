// A plain-text summary of a unit's state for end-to-end checks: two runs that should leave
// the units alike (the Linux program and the Windows program under Wine, say) give texts
// that `cmp` finds equal. One item a line, each starting "unit N ", in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class Unit;

// CRC-32 (IEEE 802.3: reflected polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF);
// "123456789" gives 0xCBF43926.
uint32_t Crc32(const uint8_t* data, size_t size);

// The lines of one unit, numbered as in the request log (0 the unit on the port).
std::string UnitStateText(const Unit& unit, size_t index);

}  // namespace sim
