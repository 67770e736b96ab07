#include "update/RemoteUpdate.h"

#include <string>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueTables.h"
#include "shell/RunReport.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "units/UpdateFileCheck.h"
#include "update/UpdateUnit.h"

namespace firmcaster {

namespace {

// Update files need software 6.00 and boot loader release 14.
constexpr int16_t kRemoteUpdateSoftware = 600;
constexpr uint8_t kRemoteUpdateBootRelease = 14;

// Why the unit cannot be updated over the bus.
const char* Refusal(const Unit& unit) {
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kRemoteUpdateSoftware) {
    return " must be running version 6.00 or later of the Tolvenor software for remote update.";
  }
  if (unit.BootLoaderRelease < kRemoteUpdateBootRelease) {
    return " must have boot loader release 14 or later for remote update.";
  }
  // Recent enough, but the unit (or its MCU) does not take update files.
  return " does not support remote update.";
}

// A unit on the bus whose update stopped: the run goes on with the next unit. Another unit
// answering for it is shown to the operator; a write it did not take goes to the log.
void ReportStoppedUpdate(const UpdateFailure& failure) {
  if (failure.strayReplies) {
    TextSink info = InfoSink();
    WriteText(info, failure.message.c_str());
    WriteText(info, "\r\n");
    return;
  }
  TextSink debug = DebugSink();
  WriteText(debug, "-- ");
  WriteText(debug, failure.message.c_str());
  if (!failure.message.empty() && failure.message.back() != '\n') WriteText(debug, "\r\n");
}

bool RunsCarriedRelease(const Unit& unit) {
  return unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion == kNewSoftwareVersion &&
         unit.SoftwareRelease == kNewSoftwareRelease;
}

}  // namespace

RemoteUpdateOutcome UpdateRemoteUnit(Unit& unit, const RemoteUnitRole& role) {
  if (!ReadUnitInfo(unit)) return RemoteUpdateOutcome::kFailed;
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  ReportUnit(unit);
  if (unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion >= kRemoteUpdateSoftware &&
      CheckUpdateFiles(unit)) {
    UpdateOptions options;
    options.useUpdateFiles = true;
    const UpdateResult result = UpdateUnit(unit, options);
    if (result.outcome == UpdateOutcome::kFailed) ReportStoppedUpdate(result.failure);
    return result.outcome == UpdateOutcome::kUpToDate ? RemoteUpdateOutcome::kUpdated
                                                       : RemoteUpdateOutcome::kFailed;
  }
  if (role.updatedDirectly || RunsCarriedRelease(unit)) return RemoteUpdateOutcome::kUpToDate;
  TextSink info = InfoSink();
  WriteText(info, "Tolvenor Unit ");
  WriteInt(info, unit.Address);
  WriteText(info, Refusal(unit));
  WriteText(info, "\r\n\r\n");
  runreport::SetResult(unit.Address, "refused",
                       "Tolvenor Unit " + std::to_string(unit.Address) + Refusal(unit));
  if (role.onPort) return RemoteUpdateOutcome::kFailed;
  WriteText(info,
            "IMPORTANT: Please connect the serial port to the COM1 RS232 port on the unit and run "
            "Firmcaster again to update unit ");
  WriteInt(info, unit.Address);
  WriteText(info, "\r\n\r\n");
  return RemoteUpdateOutcome::kFailed;
}

}  // namespace firmcaster
