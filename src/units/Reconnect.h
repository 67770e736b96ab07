// Finding a unit again after it has restarted: the unit on the port (by its address, then by
// identifying what answers on the port) or a remote unit on its bus (by its ID, then by unit
// class and MCU type, since a restarted remote unit may come back with another ID).
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

// The unit on the port just after its restart command: its software is asked for at its own
// address and speed (a unit found outside its software: at the default address $F0 on the
// usual speeds) every 50 ms, for at most the pause a real unit's boot loader and startup
// take, or for the minute a restarted unit is given when the restart went unanswered (the
// command may have been carried out and only its reply lost). The boot loader, which
// listens only at its own address, is never caught. True when the software answered; the
// reconnection then finds it at once. A remote unit is given the pause (true).
bool AwaitRestartedUnit(Unit& unit, bool restartAnswered);

// True when the unit answers again within a minute; its record is then refreshed (a remote
// unit found under another ID takes that unit's identity, its new address included). Two
// remote units that both match end the run.
bool ReconnectToUnit(Unit& unit);

// A unit on the bus after the whole bus was restarted at `sinceMs` (TickCount): asked for
// under its own ID, every 100 ms, until it answers or the minute a restarted unit is given
// has passed; `unit` then holds what it reports. The line must run at the connection setting.
bool WaitForBusUnit(uint8_t id, Unit& unit, uint32_t sinceMs);

}  // namespace firmcaster
