#include "app/MainSequence.h"

#include <cstdio>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "app/CommandLine.h"
#include "app/Jobs.h"
#include "app/Requests.h"
#include "catalogue/CatalogueData.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "serial/PortManagement.h"
#include "shell/FatalExit.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunLogFile.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"

namespace firmcaster {

Unit CurrentUnit;

namespace {

void InitialiseModules() {
  StartMicroClock();
  CreateStringHeap();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  RegisterExitHandler();
  ResetLinkState();  // the link starts the run in its one known state
  InstallPortCloser();
}

constexpr const char* kVersionText = "6.11r04";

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

// The report of the run (when one is asked for) starts with the run: the command line, the
// program's version and build.
void BeginRunReport() {
  std::vector<std::string> arguments;
  for (int i = 1; i < ArgumentCount(); ++i) arguments.push_back(GetArgument(i).str());
  runreport::Begin(arguments);
  std::string build = BuildText();
  const std::string lead = "Build: ";
  if (build.compare(0, lead.size(), lead) == 0) build.erase(0, lead.size());
  runreport::SetProgram(kVersionText, build);
}

}  // namespace

int RunFirmcaster(int argc, char** argv) {
  // First of all: a stop from here on is noticed at the next wait and ends the run.
  platform::InstallSignalHandlers();
  SaveArguments(argc, argv);
  InitialiseModules();
  InstallOutputGates();
  PrintBanner();
  CommErrorReporter = StandardCommErrorReporter;
  BeginRunReport();
  const CommandLineRequest request = ParseCommandLine();
  if (request != CommandLineRequest::kRun) {
    runreport::Reset();  // a request answered at once is not a run: no report
    // Answered at once: no run log, no unit, no key to press.
    if (request == CommandLineRequest::kHelp) PrintUsage();
    if (request == CommandLineRequest::kVersion) PrintBuild();
    if (request == CommandLineRequest::kListPorts) PrintComPorts();
    FinishConsoleLine();
    return 0;
  }
  if (!RunSettings.ParameterFileName.empty()) {
    RunSettings.ManufacturingMode =
        ReadBoolParameter(RunSettings.ParameterFileName, String::Constant("Firmforge"));
    ReportUnrecognisedKey(RunSettings.ParameterFileName, String::Constant("Firmforge"));
    runreport::SetPathFromParameterFile(
        ReadParameter(RunSettings.ParameterFileName, String::Constant("ReportFile")).str());
  }
  ++TraceDepth;
  String failure;
  if (!OpenRunLog(&failure)) FatalError(failure);
  ArmStopHandler();
  platform::CheckInterrupt();  // a stop during the start-up ends the run here
  WriteCatalogueNote();        // loads the catalogue: a folder may take a while
  platform::CheckInterrupt();

  RunJob(CurrentUnit);

  // A stop recorded after the last wait (or a console that could no longer be written)
  // ends the run as a stop, not as a success.
  platform::CheckInterrupt();
  --TraceDepth;
  DisarmStopHandler();
  CloseComPort();
  EndRunLogReported();
  ClosingPrompt();
  runreport::SetOutcome("success", 0);
  FinishConsoleLine();
  return 0;
}

}  // namespace firmcaster
