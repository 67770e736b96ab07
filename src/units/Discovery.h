// Finding the unit: the COM port search, identifying what answers on an open port
// (software, boot loader or a blank chip), connecting, and the two ways into the boot loader.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

void FindUnit(Unit& unit);
bool SearchEnvironmentPorts(Unit& unit);
bool SearchAllPorts(Unit& unit);
bool CheckUnitId(Unit& unit);
bool ConnectToUnit(Unit& unit);
bool ConnectToBootLoader(Unit& unit);
bool InitialiseForUpdate(Unit& unit);

}  // namespace firmcaster
