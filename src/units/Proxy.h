// The proxy link and the searches for a unit of a wanted kind: behind a test jig's proxy
// service (the jig relays packets to a unit on one of its ports) or among the remote units
// on the connected unit's bus.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"

// A connected test jig (card 652, software 6.06 or later) is asked through its proxy service
// for the unit on its ports; when that unit has the class and one of the MCU types (and is
// not the jig's control display), the proxy stays on and the unit becomes `connected`.
bool SearchForMatchingProxyUnit(Unit& connected, uint8_t unitClass, uint8_t mcuType1,
                                uint8_t mcuType2, uint32_t serialNumber);
// Back to the direct link: the line settings and unit ID from before the proxy. Nothing is
// sent.
void TurnProxyOff();
// Exactly one remote unit of the kind, one that can be updated by update files: it becomes
// `connected`. Two that match end the run.
bool SearchForMatchingRemoteUnit(Unit& connected, uint8_t unitClass, uint8_t mcuType1,
                                 uint8_t mcuType2, uint32_t serialNumber);
