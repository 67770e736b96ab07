// The program's one run from top to bottom: start-up, banner, command line, run log, then
// finding and connecting the unit and running exactly one job, and the orderly end.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

// The unit the search found and every job works on.
extern Unit CurrentUnit;

// Runs the program with the entry point's arguments; returns the exit code of a run that
// reaches its end (a fatal error or an interruption ends the process on its own).
int RunFirmcaster(int argc, char** argv);

}  // namespace firmcaster
