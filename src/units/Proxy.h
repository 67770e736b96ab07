// Reaching a unit that is not the one on the port: through a test jig that relays packets to
// the units on its own ports (the proxy link), or among the remote units on the connected
// unit's bus. Both searches look for one unit of a wanted kind: its unit class, one of two
// MCU types, and (for a test jig's control display) its serial number.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"

namespace firmcaster {

// Reads the unit at a remote ID into a fresh record (its software running at that address):
// ReadUnitInfo, then the extended and advanced information. False when it does not answer
// ReadUnitInfo.
bool ReadRemoteUnit(uint8_t id, Unit& unit);

// A test jig's own control display sits at address 60: a display found there is not the unit
// looked for unless it carries the wanted serial number. `address` is where the candidate
// was found (its unit ID, or the Modbus address it reports).
bool IsTestJigControlDisplay(const Unit& candidate, uint8_t address, uint32_t wantedSerial);

// The searches look for a unit of the wanted class and one of two MCU types (a second type
// of 0 means none); the serial number tells a test jig's control display from the unit
// wanted.

// With a test jig (card 652, software 6.06 or later) on the port: opens the jig's proxy
// service, asks it for the unit on its ports and connects to that unit through it. When that
// unit is the one wanted, it becomes `connected` (identity copied), the proxy stays on and
// writes use the buffered protocol; true. Otherwise the proxy is off again, the jig's proxy
// service closed, the direct line settings and unit ID as before, false.
bool SearchForMatchingProxyUnit(Unit& connected, uint8_t wantedClass, uint8_t mcuType,
                                uint8_t otherMcuType, uint32_t serialNumber);

// Frames go straight to the unit on the port again, at the direct link's line settings, saved
// connection setting and unit ID (kept when the proxy was turned on), without the buffered
// protocol. Nothing is sent; the caller closes the jig's proxy service.
void TurnProxyOff();

// Among the remote units of the connected unit (software 6.00 or later): true when exactly
// one is of the wanted kind and it can take a remote software update; its identity is then
// copied into `connected`. One that is found but cannot be updated remotely is reported and
// the search ends with false. Two that match end the run.
bool SearchForMatchingRemoteUnit(Unit& connected, uint8_t wantedClass, uint8_t mcuType,
                                 uint8_t otherMcuType, uint32_t serialNumber);

}  // namespace firmcaster
