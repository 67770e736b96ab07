#include "app/MainSequence.h"

#include <cstdio>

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
#include "shell/RunSettings.h"
#include "units/Rpc.h"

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

}  // namespace

int RunFirmcaster(int argc, char** argv) {
  // First of all: a stop from here on is noticed at the next wait and ends the run.
  platform::InstallSignalHandlers();
  SaveArguments(argc, argv);
  InitialiseModules();
  InstallOutputGates();
  PrintBanner();
  CommErrorReporter = StandardCommErrorReporter;
  const CommandLineRequest request = ParseCommandLine();
  if (request != CommandLineRequest::kRun) {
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
  FinishConsoleLine();
  return 0;
}
