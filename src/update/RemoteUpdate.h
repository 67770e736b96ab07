// The update of one unit on the bus: it is read and reported, and when it can take update
// files it is handed to the update engine, which places them; otherwise the operator is told
// why and, for a unit that is not the one on the port, to connect it directly. A unit that
// cannot take update files but already runs the carried release (or was updated directly in
// this run) is up to date.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

enum class RemoteUpdateOutcome {
  kUpdated,   // up to date once it has restarted (its update files placed, if it needed any)
  kUpToDate,  // cannot take update files, but needs none
  kFailed,    // did not answer, refused, or could not be updated over the bus
};

// How the unit stands in this run.
struct RemoteUnitRole {
  bool onPort = false;           // the unit on the COM port
  bool updatedDirectly = false;  // it was brought up to date by the direct method already
};

// `unit`: a fresh record with Mode modeTolvenorSoftware and Address set; it then holds what
// the unit reported before its update. Nothing is sent to a unit that cannot be updated over
// the bus.
RemoteUpdateOutcome UpdateRemoteUnit(Unit& unit, const RemoteUnitRole& role);

}  // namespace firmcaster
