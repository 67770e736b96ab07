#include "app/Jobs.h"

#include "QuillSub/QuillSub.h"
#include "files/LogExtraction.h"
#include "shell/FatalExit.h"
#include "shell/ParameterFile.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "update/FieldUpdate.h"

namespace {

// A production station's run: the manufacturing update when the parameter file asks for
// programming, else only the report.
void ManufacturingJob(Unit& unit) {
  if (ReadBoolParameter(RunSettings.ParameterFileName, String::Constant("Program"))) {
    FatalError("The manufacturing update is not available in this build");
  }
  ReportUnit(unit);
  WriteText(InfoSink(), "-- nothing to do\r\n");
}

}  // namespace

void RunJob(Unit& unit) {
  FindUnit(unit);

  if (unit.Mode == modeLpcIsp) {
    if (RunSettings.ManufacturingMode) {
      FatalError(
          "Programming a blank chip needs the boot tool, which is not available in this build");
    }
    Reset(unit);
    FatalError("Cannot update this unit (blank mcu)");
  }

  if (!ConnectToUnit(unit)) FatalError("Unable to connect to Tolvenor unit");

  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  if (RunSettings.ManufacturingMode) {
    ManufacturingJob(unit);
  } else if (RunSettings.Interrogate) {
    WriteText(InfoSink(), "-- interrogating unit\r\n");
    InterrogateUnits(unit);
  } else if (RunSettings.ExtractLogs) {
    ListUnitsAndExtractLogs(unit);
  } else {
    FieldUpdateUnit(unit, true, RunSettings.FirstUnitOnly);
  }
}
