// Whole runs of the program's main job on the paced line, as a run does it after its start
// (the search of COM1, the connection, the identity reads, the field update), and the runs
// that recover from a stopped or cut-off -f update: the run after a stop in each phase, and
// after a power cut in the software write, set against a clean -f run on the same unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BenchLine.h"
#include "sim/BusFile.h"

namespace bench {

// The job as the program runs it: the unit found on COM1 and connected, its identity read,
// the field update; then the port closed. False when no unit was connected.
bool RunFieldUpdate(bool firstUnitOnly);

// Whether every unit of the bus runs the carried release 6.11r04 now.
bool AllUpToDate(paced::PacedPort& port);

// The recovery from one interruption of a -f update.
struct Recovery {
  std::string interruption;  // what ended the first run
  int32_t rate = 0;          // the programming rate of both runs
  double cleanSeconds = 0;   // a clean -f run on a fresh unit of the same bus
  double stoppedSeconds = 0; // the first run, up to its stop
  Measured again;            // the run after it; done: the unit runs 6.11r04 afterwards
  bool powerCycleAsked = false;  // the run after it asked the operator to turn the power off and on
  std::string failure;       // the run's fatal error, when it ended with one
};

// The run after each interruption of a -f update of the bus's unit at the programming rate.
std::vector<Recovery> RecoveryRuns(const sim::Bus& bus, int32_t rate);

}  // namespace bench
