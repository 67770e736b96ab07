#include "app/Jobs.h"

#include "QuillSub/QuillSub.h"
#include "files/LogExtraction.h"
#include "shell/FatalExit.h"
#include "shell/ParameterFile.h"
#include "shell/RunSettings.h"
#include "shell/RunReport.h"
#include "units/Discovery.h"
#include "units/Report.h"
#include "units/ReportFacts.h"
#include "units/Rpc.h"
#include "update/BootTool.h"
#include "update/FieldUpdate.h"
#include "update/ManufacturingUpdate.h"
#include "update/UpdateUnit.h"

namespace firmcaster {

namespace {

// A production station's run: the manufacturing update when the parameter file asks for
// programming, else only the report.
void ManufacturingJob(Unit& unit, bool program) {
  if (program) {
    WriteText(DebugSink(), "-- updating tolvenor software (manufacturing)\r\n");
    ManufacturingUpdateUnit(unit);
    return;
  }
  ReportUnit(unit);
  WriteText(InfoSink(), "-- nothing to do\r\n");
}

// The job's name in the run report.
const char* JobName(bool program) {
  if (RunSettings.ManufacturingMode) return program ? "manufacturing" : "manufacturingReport";
  if (RunSettings.Interrogate) return "interrogate";
  if (RunSettings.ExtractLogs) return "extractLogs";
  return RunSettings.FirstUnitOnly ? "firstUnitOnly" : "fieldUpdate";
}

}  // namespace

void RunJob(Unit& unit) {
  // A production station's record is checked before anything is sent to a unit.
  const bool program = RunSettings.ManufacturingMode &&
                       ReadBoolParameter(RunSettings.ParameterFileName, String::Constant("Program"));
  runreport::SetJob(JobName(program));
  if (program) ReadStationValues(ManufacturingRecord);

  FindUnit(unit);
  runreport::SetPort(RunSettings.PortNumber);
  runreport::SetConnectionRate(RunSettings.InitialBaudRate);

  if (unit.Mode == modeLpcIsp) {
    if (!RunSettings.ManufacturingMode) {
      ReportUnitIdentity(unit);
      runreport::SetResult(ReportAddress(unit), "refused", "Cannot update this unit (blank mcu)");
      Reset(unit);
      FatalError("Cannot update this unit (blank mcu)");
    }
    ProgramBlankChip();
    CheckUnitId(unit);
  }

  if (!ConnectToUnit(unit)) FatalError("Unable to connect to Tolvenor unit");

  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  ReportUnitIdentity(unit);
  if (RunSettings.ManufacturingMode) {
    ManufacturingJob(unit, program);
  } else if (RunSettings.Interrogate) {
    WriteText(InfoSink(), "-- interrogating unit\r\n");
    InterrogateUnits(unit);
  } else if (RunSettings.ExtractLogs) {
    ListUnitsAndExtractLogs(unit);
  } else {
    FieldUpdateUnit(unit, true, RunSettings.FirstUnitOnly);
  }
}

}  // namespace firmcaster
