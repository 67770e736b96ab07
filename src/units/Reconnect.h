// Finding a unit again after it has restarted: the unit on the port (by its address, then by
// identifying what answers on the port) or a remote unit on its bus (by its ID, then by unit
// class and MCU type, since a restarted remote unit may come back with another ID).
#pragma once

#include "record/UnitRecord.h"

// True when the unit answers again within a minute; its record is then refreshed (a remote
// unit found under another ID takes that unit's identity, its new address included). Two
// remote units that both match end the run.
bool ReconnectToUnit(Unit& unit);

// A unit on the bus after the whole bus was restarted at `sinceMs` (TickCount): asked for
// under its own ID, every 100 ms, until it answers or the minute a restarted unit is given
// has passed; `unit` then holds what it reports. The line must run at the connection setting.
bool WaitForBusUnit(uint8_t id, Unit& unit, uint32_t sinceMs);
