// The interrogation report of a unit and the read-only jobs built on it.
#pragma once

#include "record/UnitRecord.h"

void ReportUnit(const Unit& unit);
// The -i job: the connected unit and every unit behind it.
void InterrogateUnits(Unit& unit);
