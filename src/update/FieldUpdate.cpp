#include "update/FieldUpdate.h"

#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/CatalogueTables.h"
#include "catalogue/Selection.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"
#include "shell/Prompts.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Reconnect.h"
#include "units/Report.h"
#include "units/ReportFacts.h"
#include "units/Rpc.h"
#include "update/RemoteUpdate.h"
#include "update/UpdateUnit.h"

namespace firmcaster {

namespace {

// A DA1 display with software before 6.00 or a boot loader before release 18 needs its boot
// loader renewed before anything else.
constexpr int16_t kCurrentDisplayVersion = 600;
constexpr uint8_t kCurrentDisplayBootRelease = 18;
// ListRemoteUnits answers from this version on.
constexpr int16_t kRemoteListVersion = 600;
// Boot loaders before this release cannot report the software checksum.
constexpr uint8_t kFirstChecksumRelease = 4;

constexpr const char* kPartialResult = "Complete: some units could not be updated";

// The unit updated directly in this run still reports other software than it was given.
bool directUnitNotUpdated = false;

void Info(const char* text) { WriteText(InfoSink(), text); }

// Starts the line "Tolvenor Unit: N"; the caller writes the rest and the line end.
TextSink StartUnitLine(uint8_t address) {
  TextSink info = InfoSink();
  WriteText(info, "Tolvenor Unit: ");
  WriteInt(info, address);
  return info;
}

// "Tolvenor Unit: N" + what became of it, on a line of its own.
void UnitLine(uint8_t address, const char* what) {
  TextSink info = StartUnitLine(address);
  WriteText(info, what);
  WriteText(info, "\r\n");
}

// The console line "Tolvenor Unit: N" + what, as the report's reason.
std::string UnitLineText(uint8_t address, const std::string& what) {
  return "Tolvenor Unit: " + std::to_string(address) + what;
}

// "Tolvenor Unit: N still runs v6.05r02".
void StillRunsLine(const Unit& unit, uint8_t address) {
  TextSink info = StartUnitLine(address);
  WriteText(info, " still runs v");
  const String version =
      VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant);
  WriteString(info, version);
  WriteText(info, "\r\n");
  runreport::SetResult(address, "failed", UnitLineText(address, " still runs v" + version.str()));
}

bool RunsNewSoftware(const Unit& unit) {
  return unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion == kNewSoftwareVersion &&
         unit.SoftwareRelease == kNewSoftwareRelease;
}

// After a direct update and the reconnection: the unit must run the image written, by its
// version and, where its boot loader reports one, by its checksum.
void CheckDirectUpdate(const Unit& unit) {
  ReportUnitAfter(unit, ReportAddress(unit));
  const bool same = RunsNewSoftware(unit) &&
                    (unit.BootLoaderRelease < kFirstChecksumRelease || !CompareSoftwareChecksum(unit));
  if (same) return;
  StillRunsLine(unit, unit.Address);
  directUnitNotUpdated = true;
}

// The result line; a run in which some unit was not updated ends with its own exit code.
void EndWithResult(bool someFailed) {
  if (!someFailed) {
    Info("Success: all operations are complete\r\n");
    return;
  }
  Info(kPartialResult);
  Info("\r\n");
  EndRunPartial(String::Constant(kPartialResult));
}

bool IsOldDisplay(const Unit& unit) {
  return IsFirstDisplayMcu(unit.McuType) && (unit.SoftwareVersion < kCurrentDisplayVersion ||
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
  CheckDirectUpdate(unit);
}

// True when the display was updated (and restarted).
bool UpdateOldDisplay(Unit& unit, bool askFirst) {
  ReportUnit(unit);
  Info("\r\n");
  Info("This DA1 display unit needs to be updated immediately. It will be restarted\r\n");
  Info("after the update is complete. You may need to rerun Firmcaster again after\r\n");
  Info("the update.\r\n");
  Info("\r\n");
  Info("IMPORTANT: do not turn off the power during the update.\r\n");
  Info("\r\n");
  UpdateOptions options;
  options.forceBootLoader = true;
  options.askFirst = askFirst;
  const bool updated = UpToDateOrEndRun(UpdateUnit(unit, options));
  RestartAfterUpdate(unit, updated);
  if (updated) IsUnitReady(unit);
  return updated;
}

void UpdateFirstUnitOnly(Unit& unit, bool askFirst) {
  ReportUnit(unit);
  UpdateOptions options;
  options.askFirst = askFirst;
  RestartAfterUpdate(unit, UpToDateOrEndRun(UpdateUnit(unit, options)));
}

// The units on the connected unit's bus, when it runs software that can list them.
bool ListBus(const Unit& unit, uint8_t ids[kMaxRemoteUnits], int& count) {
  count = 0;
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kRemoteListVersion) return false;
  return ListRemoteUnits(ids, count);
}

// The units on the bus listed in address order (a test jig left out, a unit that does not
// answer left out too and reported after the listing), and their addresses, in that order.
std::vector<uint8_t> ListUnitsOnBus(const Unit& unit, const uint8_t* ids, int count,
                                    std::vector<uint8_t>& silent) {
  BusListing how;
  how.traceTestJigs = true;
  how.context = &silent;
  how.silent = [](uint8_t id, void* context) {
    TextSink debug = DebugSink();
    WriteText(debug, "-- skipped address ");
    WriteInt(debug, id);
    WriteText(debug, "\r\n");
    static_cast<std::vector<uint8_t>*>(context)->push_back(id);
    return true;
  };
  uint8_t listed[kMaxRemoteUnits + 1];
  const int n = ListBusUnits(unit, ids, count, how, listed);
  for (uint8_t id : silent) {
    UnitLine(id, " is not answering");
    runreport::SetResult(id, "notAnswering", UnitLineText(id, " is not answering"));
  }
  return std::vector<uint8_t>(listed, listed + n);
}

void SetBusRate(const Unit& unit, int32_t rate) {
  if (!SetUnitBaudRate(unit, rate)) FatalError("Unable to change baud rate");
}

// What a unit on the bus is to report once it has restarted.
struct AfterRestart {
  uint8_t address = 0;
  int16_t softwareVersion = 0;
  uint8_t softwareRelease = 0;
  bool bootLoaderRenewed = false;  // then it must report the carried release
};

// The listed address of the unit on the port (its unit ID when it reports no Modbus address).
uint8_t ListedAddress(const Unit& unit) {
  return unit.ModbusAddress != 0 ? unit.ModbusAddress : unit.Address;
}

// After ResetSystem: the unit on the port is found again (the way to the others), then each
// unit that was to be up to date is waited for, as a restarted unit is, and read again. A
// unit that does not come back, or that reports other software (or boot loader) than its
// update was to give, is reported. True when every one runs what it was given.
bool CheckUnitsAfterRestart(Unit& unit, const std::vector<AfterRestart>& units, uint32_t since) {
  const uint8_t portAddress = ListedAddress(unit);
  const bool portBack = ReconnectToUnit(unit);
  if (portBack) IsUnitReady(unit);
  bool allGood = true;
  for (const AfterRestart& wanted : units) {
    Unit now;
    bool back = portBack;
    if (wanted.address == portAddress) {
      now = unit;
    } else if (back) {
      back = WaitForBusUnit(wanted.address, now, since);
      if (back) IsUnitReady(now);
    }
    if (back) ReportUnitAfter(now, wanted.address);
    if (!back) {
      UnitLine(wanted.address, " did not restart");
      runreport::SetResult(wanted.address, "failed",
                           UnitLineText(wanted.address, " did not restart"));
      allGood = false;
    } else if (now.SoftwareVersion != wanted.softwareVersion ||
               now.SoftwareRelease != wanted.softwareRelease) {
      StillRunsLine(now, wanted.address);
      allGood = false;
    } else if (wanted.bootLoaderRenewed && now.BootLoaderRelease != kNewBootLoaderRelease) {
      TextSink info = StartUnitLine(wanted.address);
      WriteText(info, " still runs boot loader release ");
      WriteInt(info, now.BootLoaderRelease);
      WriteText(info, "\r\n");
      runreport::SetResult(wanted.address, "failed",
                           UnitLineText(wanted.address, " still runs boot loader release " +
                                                            std::to_string(now.BootLoaderRelease)));
      allGood = false;
    }
  }
  return allGood;
}

// Every unit on the bus, the connected one included, gets its update files; then the units
// are restarted together and checked, or the restart is left to the operator.
// updatedDirectly: the unit on the port was brought up to date directly in this run.
void UpdateUnitsOnBus(Unit& unit, const uint8_t* ids, int count, int32_t savedRate,
                      bool updatedDirectly) {
  SetBusRate(unit, RunSettings.ProgrammingBaudRate);
  std::vector<uint8_t> silent;
  const std::vector<uint8_t> listed = ListUnitsOnBus(unit, ids, count, silent);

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

  // A listed unit that did not answer was not updated.
  bool someFailed = !silent.empty();
  const uint8_t portAddress = ListedAddress(unit);
  std::vector<AfterRestart> toCheck;
  TextSink info = InfoSink();
  for (uint8_t address : listed) {
    Unit target;
    target.Mode = modeTolvenorSoftware;
    target.Address = address;
    RemoteUnitRole role;
    role.onPort = address == portAddress;
    role.updatedDirectly = role.onPort && updatedDirectly;
    const RemoteUpdateOutcome outcome = UpdateRemoteUnit(target, role);
    if (outcome == RemoteUpdateOutcome::kFailed) {
      WriteText(info, "Unable to update Tolvenor Unit: ");
      WriteInt(info, address);
      WriteText(info, "\r\n");
      runreport::SetResult(address, "failed",
                           "Unable to update Tolvenor Unit: " + std::to_string(address));
      someFailed = true;
    } else {
      AfterRestart wanted;
      wanted.address = address;
      if (outcome == RemoteUpdateOutcome::kUpdated) {
        UnitLine(address, " updated");
        runreport::SetResult(address, "updated");
        wanted.softwareVersion = kNewSoftwareVersion;
        wanted.softwareRelease = kNewSoftwareRelease;
        wanted.bootLoaderRenewed = LastUpdateRenewedBootLoader();
      } else {
        UnitLine(address, " is up to date");
        runreport::SetResult(address, "upToDate");
        wanted.softwareVersion = target.SoftwareVersion;
        wanted.softwareRelease = target.SoftwareRelease;
      }
      toCheck.push_back(wanted);
    }
    Info("\r\n");
  }

  if (restart) {
    // Restarts every unit on the bus at once; they come back at their own rate, each after
    // applying its update files. Sent once: a second one could restart units that are
    // applying theirs. Whether it was heard shows in what the units report afterwards.
    const uint32_t since = platform::TickCount();
    ResetSystem(unit);
    if (!CheckUnitsAfterRestart(unit, toCheck, since)) someFailed = true;
  } else {
    Info("The units were not checked: they have not been restarted\r\n");
    Info("Software update will be applied the next time Tolvenor is restarted\r\n");
    SetBusRate(unit, savedRate);
  }
  EndWithResult(someFailed);
}

}  // namespace

void FieldUpdateUnit(Unit& unit, bool askFirst, bool firstUnitOnly) {
  // Sample images must not reach a real unit: refuse before anything is sent.
  RequireWritableCatalogue();
  const int32_t savedRate = RunSettings.InitialBaudRate;
  WriteText(DebugSink(), "FieldUpdateUnit\r\n");
  directUnitNotUpdated = false;

  bool updatedDirectly = false;
  if (IsOldDisplay(unit)) {
    updatedDirectly = UpdateOldDisplay(unit, askFirst) && !directUnitNotUpdated;
    if (firstUnitOnly) {
      EndWithResult(directUnitNotUpdated);
      return;
    }
  } else if (firstUnitOnly) {
    UpdateFirstUnitOnly(unit, askFirst);
    EndWithResult(directUnitNotUpdated);
    return;
  }

  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  if (ListBus(unit, ids, count)) {
    UpdateUnitsOnBus(unit, ids, count, savedRate, updatedDirectly);
    return;
  }
  // The last direct update of the unit tells how it stands.
  directUnitNotUpdated = false;
  UpdateFirstUnitOnly(unit, askFirst);
  EndWithResult(directUnitNotUpdated);
}

}  // namespace firmcaster
