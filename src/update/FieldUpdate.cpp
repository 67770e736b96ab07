#include "update/FieldUpdate.h"

#include <vector>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"
#include "shell/Prompts.h"
#include "shell/RunSettings.h"
#include "units/Reconnect.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "update/RemoteUpdate.h"
#include "update/UpdateUnit.h"

namespace {

// A DA1 display with software before 6.00 or a boot loader before release 18 needs its boot
// loader renewed before anything else.
constexpr int16_t kCurrentDisplayVersion = 600;
constexpr uint8_t kCurrentDisplayBootRelease = 18;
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
  const bool answered = Reset(unit);
  WriteText(DebugSink(), "Pausing to bypass boot loader and unit startup\r\n");
  // A lost reply to the Reset: the unit counts as restarted when its software answers.
  if (!AwaitRestartedUnit(unit, answered) && !answered) FatalError("Unable to restart unit");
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

// The units on the connected unit's bus, when it runs software that can list them.
bool ListBus(const Unit& unit, uint8_t ids[kMaxRemoteUnits], int& count) {
  count = 0;
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kRemoteListVersion) return false;
  return ListRemoteUnits(ids, count);
}

// The units on the bus listed in address order (a test jig left out, a unit that does not
// answer skipped), and their addresses, in that order.
std::vector<uint8_t> ListUnitsOnBus(const Unit& unit, const uint8_t* ids, int count) {
  BusListing how;
  how.traceTestJigs = true;
  how.silent = [](uint8_t id, void*) {
    TextSink debug = DebugSink();
    WriteText(debug, "-- skipped address ");
    WriteInt(debug, id);
    WriteText(debug, "\r\n");
    return true;
  };
  uint8_t listed[kMaxRemoteUnits + 1];
  const int n = ListBusUnits(unit, ids, count, how, listed);
  return std::vector<uint8_t>(listed, listed + n);
}

void SetBusRate(const Unit& unit, int32_t rate) {
  if (!SetUnitBaudRate(unit, rate)) FatalError("Unable to change baud rate");
}

// Every unit on the bus, the connected one included, gets its update files; then the units
// are restarted together, or the restart is left to the operator.
void UpdateUnitsOnBus(Unit& unit, const uint8_t* ids, int count, int32_t savedRate) {
  SetBusRate(unit, RunSettings.ProgrammingBaudRate);
  const std::vector<uint8_t> listed = ListUnitsOnBus(unit, ids, count);

  Info("\r\n");
  if (!AskYesNo(String::Constant("Do you wish to update the software in these Tolvenor units?"))) {
    SetBusRate(unit, savedRate);
    EndRunAnsweredNo();
  }
  Info("1. The software update will be downloaded to the above units.\r\n");
  Info("2. After the download is complete the software update will be applied \r\n");
  Info("   the next time the units are restarted.\r\n");
  Info("3. You can either restart the units immediately after the download is \r\n");
  Info("   complete, or wait until a convenient time and restart them yourself.\r\n");
  Info("\r\n");
  const bool restart = AskYesNo(String::Constant(
      "Do you wish to restart the units when the download is finished \r\nand apply the "
      "software update immediately?"));
  Info("Downloading software updates...\r\n");

  bool someFailed = false;
  TextSink info = InfoSink();
  for (uint8_t address : listed) {
    Unit target;
    target.Mode = modeTolvenorSoftware;
    target.Address = address;
    if (UpdateRemoteUnit(target)) {
      WriteText(info, "Tolvenor Unit: ");
      WriteInt(info, address);
      WriteText(info, " updated\r\n");
    } else {
      WriteText(info, "Unable to update Tolvenor Unit: ");
      WriteInt(info, address);
      WriteText(info, "\r\n");
      someFailed = true;
    }
    Info("\r\n");
  }

  if (restart) {
    // Restarts every unit on the bus at once; they come back at their own rate.
    ResetSystem(unit);
  } else {
    Info("Software update will be applied the next time Tolvenor is restarted\r\n");
    SetBusRate(unit, savedRate);
  }
  Info(someFailed ? "Complete: some units could not be updated\r\n"
                  : "Success: all operations are complete\r\n");
}

}  // namespace

void FieldUpdateUnit(Unit& unit, bool askFirst, bool firstUnitOnly) {
  // Sample images must not reach a real unit: refuse before anything is sent.
  RequireWritableCatalogue();
  const int32_t savedRate = RunSettings.InitialBaudRate;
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

  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  if (ListBus(unit, ids, count)) {
    UpdateUnitsOnBus(unit, ids, count, savedRate);
    return;
  }
  UpdateFirstUnitOnly(unit, askFirst);
  Info("Success: all operations are complete\r\n");
}
