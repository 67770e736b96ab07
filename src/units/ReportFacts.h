// What the run report (shell/RunReport.h) learns of a unit from its record: its identity as
// first found, and its software after an update. A unit is named in the report by the
// address the console names it by: its Modbus address, or its unit ID when it reports none.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

int ReportAddress(const Unit& unit);
// The unit's identity, the first time it is seen in the run (later calls only make it the
// unit the next transfers count to).
void ReportUnitIdentity(const Unit& unit);
// The software the unit reports after its restart, and its serial number.
void ReportUnitAfter(const Unit& unit, int address);

}  // namespace firmcaster
