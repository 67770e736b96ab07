// The update of one unit on the bus: it is read and reported, and when it can take update
// files it is handed to the update engine, which places them; otherwise the operator is told
// why and to connect it directly.
#pragma once

#include "record/UnitRecord.h"

// `unit`: a fresh record with Mode modeTolvenorSoftware and Address set. The result of
// UpdateUnit (update files, no questions), or false when the unit does not answer or cannot
// be updated over the bus (nothing is sent to it then).
bool UpdateRemoteUnit(Unit& unit);
