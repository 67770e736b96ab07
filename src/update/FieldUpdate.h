// What a normal run does with the unit it found: an old DA1 display is updated first, with
// its boot loader, and restarted; with -f only the connected unit is updated (directly) and
// restarted. The units on the connected unit's bus are updated by the bus update.
#pragma once

#include "record/UnitRecord.h"

// askFirst: ask before updating the connected unit. firstUnitOnly (-f): update only the
// connected unit, by the direct method, without listing the units on its bus. Ends with
// "Success: all operations are complete", or the run ends through a fatal error or a "no".
void FieldUpdateUnit(Unit& unit, bool askFirst, bool firstUnitOnly);
