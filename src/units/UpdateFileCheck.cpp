#include "units/UpdateFileCheck.h"

#include "QuillSub/QuillSub.h"

namespace firmcaster {

namespace {

// Update files need software 6.00, boot loader release 14 and an MCU that takes them.
constexpr int16_t kUpdateFileSoftware = 600;
constexpr uint8_t kUpdateFileBootLoaderRelease = 14;
// Returns false in every case, so a failed check can print its line and leave the caller in one
// statement.
bool Refused(const char* reason) {
  TextSink debug = DebugSink();
  WriteText(debug, reason);
  WriteText(debug, "\r\n");
  return false;
}

}  // namespace

bool CheckUpdateFiles(const Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "Checking if unit will accept update files\r\n");
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kUpdateFileSoftware) {
    return Refused("-- Tolvenor software does not support update files");
  }
  if (unit.BootLoaderRelease < kUpdateFileBootLoaderRelease) {
    return Refused(
        "-- Boot loader does not support update files (needs boot loader release 14 or later)");
  }
  if (!TakesUpdateFiles(unit.McuType)) {
    return Refused("-- MCU does not support software update files");
  }
  if ((unit.UnitFlags & kUnitFlagUpdateFiles) == 0) {
    return Refused("-- Unit reports that it will not accept update files");
  }
  WriteText(debug, "COMPLETE: unit will accept update files\r\n");
  return true;
}

}  // namespace firmcaster
