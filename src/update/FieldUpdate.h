// What a normal run does with the unit it found: an old DA1 display is updated first, with
// its boot loader, and restarted; with -f only the connected unit is updated (directly) and
// restarted. Otherwise, when the connected unit lists the units on its bus, they are listed,
// the operator is asked, every one of them (the connected unit too) gets its update files at
// the programming rate, and the units are restarted together or left to apply them at their
// next start.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

// askFirst: ask before updating the connected unit alone. firstUnitOnly (-f): update only the
// connected unit, by the direct method, without listing the units on its bus. Ends with
// "Success: all operations are complete" (or, when a unit on the bus could not be updated,
// "Complete: some units could not be updated"), or the run ends through a fatal error or a
// "no".
void FieldUpdateUnit(Unit& unit, bool askFirst, bool firstUnitOnly);

}  // namespace firmcaster
