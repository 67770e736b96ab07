/*
 * Runs four checks on a unit record, in the order mode and software version, boot loader release,
 * MCU type and unit flag, and stops at the first that fails. Each refusal prints its reason to the
 * debug sink and yields false.
 */
#include "units/UpdateFileCheck.h"

#include "QuillSub/QuillSub.h"

namespace {

// Update files need software 6.00, boot loader release 14 and one of the LPC chips.
constexpr int16_t kUpdateFileSoftware = 600;
constexpr uint8_t kUpdateFileBootLoaderRelease = 14;
constexpr uint8_t kUpdateFileMcus[] = {kMcuLpc2478, kMcuLpc4078, kMcuLpc1768, kMcuLpc4337,
                                       kMcuLpc4357};

bool McuTakesUpdateFiles(uint8_t mcuType) {
  for (uint8_t mcu : kUpdateFileMcus) {
    if (mcu == mcuType) return true;
  }
  return false;
}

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
  // A unit in another mode fails here whatever its later fields hold; version 600 passes and 599
  // does not.
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kUpdateFileSoftware) {
    return Refused("-- Tolvenor software does not support update files");
  }
  if (unit.BootLoaderRelease < kUpdateFileBootLoaderRelease) {
    return Refused(
        "-- Boot loader does not support update files (needs boot loader release 14 or later)");
  }
  if (!McuTakesUpdateFiles(unit.McuType)) {
    return Refused("-- MCU does not support software update files");
  }
  if ((unit.UnitFlags & kUnitFlagUpdateFiles) == 0) {
    return Refused("-- Unit reports that it will not accept update files");
  }
  WriteText(debug, "COMPLETE: unit will accept update files\r\n");
  return true;
}
