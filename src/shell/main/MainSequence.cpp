/*
 * Runs the program from start-up to the closing prompt. RunFirmcaster prepares the modules, reads
 * the settings, opens the log, hands CurrentUnit to RunJob and then undoes the set-up. RunJob
 * finds the unit, connects to it, reads its data and picks one job from RunSettings. Failures
 * along the way go to FatalError, so the steps after it count on the earlier ones having worked.
 */
#include "shell/main/MainSequence.h"

#include <cstdio>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "files/LogExtraction.h"
#include "platform/Platform.h"
#include "serial/PortManagement.h"
#include "shell/CommandLine.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Report.h"
#include "units/Rpc.h"

Unit CurrentUnit;

namespace {

void InitialiseModules() {
  StartMicroClock();
  CreateStringHeap();
  // Without buffering, a prompt that has no line end still shows before the program waits for a
  // key.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  RegisterExitHandler();
  InstallPortCloser();
}

void PrintBanner() {
  TextSink console = ConsoleSink();
  WriteText(console, "Firmcaster ");
  WriteInt(console, 6);
  WriteText(console, ".");
  WriteInt(console, 11, 0x11, 0, 2);
  WriteText(console, "r");
  WriteInt(console, 4, 0x11, 0, 2);
  WriteText(console, "\r\n");
}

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

  // A blank chip is handled before ConnectToUnit, as it has no unit software to answer there.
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
  // The order sets the priority: manufacturing mode wins over Interrogate, and Interrogate over
  // ExtractLogs.
  if (RunSettings.ManufacturingMode) {
    ManufacturingJob(unit);
  } else if (RunSettings.Interrogate) {
    WriteText(InfoSink(), "-- interrogating unit\r\n");
    InterrogateUnits(unit);
  } else if (RunSettings.ExtractLogs) {
    ListUnitsAndExtractLogs(unit);
  } else {
    FatalError("The field update is not available in this build");
  }
}

int RunFirmcaster(int argc, char** argv) {
  // The arguments must be stored before ParseCommandLine, which is handed none itself.
  SaveArguments(argc, argv);
  InitialiseModules();
  InstallOutputGates();
  PrintBanner();
  CommErrorReporter = StandardCommErrorReporter;
  ParseCommandLine();
  if (!RunSettings.ParameterFileName.empty()) {
    // The file's value replaces the setting, whether true or false, and it has to be known before
    // RunJob and ClosingPrompt test it.
    RunSettings.ManufacturingMode =
        ReadBoolParameter(RunSettings.ParameterFileName, String::Constant("Firmforge"));
  }
  ++TraceDepth;
  OpenRunLog();
  WriteCatalogueNote();
  ArmStopHandler();
  platform::InstallSignalHandlers();

  RunJob(CurrentUnit);

  --TraceDepth;
  DisarmStopHandler();
  CloseComPort();
  // The log is closed before the closing prompt, so it is not held open while the program waits
  // for a key.
  EndRunLog();
  ClosingPrompt();
  return 0;
}
