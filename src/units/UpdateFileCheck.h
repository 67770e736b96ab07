// Whether a unit takes update files (placed in its file system and applied at restart).
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

bool CheckUpdateFiles(const Unit& unit);

}  // namespace firmcaster
