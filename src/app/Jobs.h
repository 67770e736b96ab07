// The job dispatch: finding and connecting the unit, then exactly one job (interrogation,
// log extraction, the manufacturing job or the field update). The update jobs plug in here.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

// Finding the unit, the blank-chip case, connecting, the identity reads and the job
// (the part of the run that talks to units).
void RunJob(Unit& unit);

}  // namespace firmcaster
