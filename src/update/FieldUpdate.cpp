#include "update/FieldUpdate.h"

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"
#include "units/Reconnect.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "update/UpdateUnit.h"

namespace {

// A DA1 display with software before 6.00 or a boot loader before release 18 needs its boot
// loader renewed before anything else.
constexpr int16_t kCurrentDisplayVersion = 600;
constexpr uint8_t kCurrentDisplayBootRelease = 18;
// The boot loader checks the flash and starts the software after a restart: give it time
// before the first request.
constexpr uint32_t kStartupPauseMs = 1000;
// ListRemoteUnits answers from this version on.
constexpr int16_t kRemoteListVersion = 600;

void Info(const char* text) { WriteText(InfoSink(), text); }

bool IsOldDisplay(const Unit& unit) {
  return unit.McuType == kMcuLpc2478 && (unit.SoftwareVersion < kCurrentDisplayVersion ||
                                         unit.BootLoaderRelease < kCurrentDisplayBootRelease);
}

// After an update: restart the unit and find it again. After a refused one, a unit left
// outside its software is restarted.
void RestartAfterUpdate(Unit& unit, bool updated) {
  if (!updated) {
    if (unit.Mode != modeTolvenorSoftware && !Reset(unit)) FatalError("Unable to restart unit");
    return;
  }
  Info("restarting unit...\r\n");
  if (!Reset(unit)) FatalError("Unable to restart unit");
  WriteText(DebugSink(), "Pausing to bypass boot loader and unit startup\r\n");
  platform::Sleep(kStartupPauseMs);
  if (!ReconnectToUnit(unit)) FatalError("Unable to reconnect to unit");
}

void UpdateOldDisplay(Unit& unit, bool askFirst) {
  ReportUnit(unit);
  Info("\r\n");
  Info("This DA1 display unit needs to be updated immediately. It will be restarted\r\n");
  Info("after the update is complete. You may need to rerun Firmcaster again after\r\n");
  Info("the update.\r\n");
  Info("\r\n");
  Info("IMPORTANT: do not turn off the power during the update.\r\n");
  Info("\r\n");
  const bool updated = UpdateUnit(unit, 0, true, false, askFirst);
  RestartAfterUpdate(unit, updated);
  if (updated) IsUnitReady(unit);
}

void UpdateFirstUnitOnly(Unit& unit, bool askFirst) {
  ReportUnit(unit);
  RestartAfterUpdate(unit, UpdateUnit(unit, 0, false, false, askFirst));
}

// Whether the connected unit can list the units on its bus.
bool HasBusList(const Unit& unit) {
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kRemoteListVersion) return false;
  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  return ListRemoteUnits(ids, count);
}

}  // namespace

void FieldUpdateUnit(Unit& unit, bool askFirst, bool firstUnitOnly) {
  // Sample images must not reach a real unit: refuse before anything is sent.
  RequireWritableCatalogue();
  WriteText(DebugSink(), "FieldUpdateUnit\r\n");

  if (IsOldDisplay(unit)) {
    UpdateOldDisplay(unit, askFirst);
    if (firstUnitOnly) {
      Info("Success: all operations are complete\r\n");
      return;
    }
  } else if (firstUnitOnly) {
    UpdateFirstUnitOnly(unit, askFirst);
    Info("Success: all operations are complete\r\n");
    return;
  }

  if (HasBusList(unit)) {
    FatalError("The update of the units on the bus is not available in this build");
  }
  UpdateFirstUnitOnly(unit, askFirst);
  Info("Success: all operations are complete\r\n");
}
