// Firmcaster: brings the software in Tolvenor weighing units up to date over a serial line.
// The program runs once from top to bottom: initialise, banner, command line, run log,
// then find the unit and run one job.
#include <cstdio>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "platform/Platform.h"
#include "serial/PortManagement.h"
#include "shell/CommandLine.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"

namespace {

void InitialiseModules() {
  StartMicroClock();
  CreateStringHeap();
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

}  // namespace

int main(int argc, char** argv) {
  SaveArguments(argc, argv);
  InitialiseModules();
  InstallOutputGates();
  PrintBanner();
  CommErrorReporter = StandardCommErrorReporter;
  ParseCommandLine();
  if (!RunSettings.ParameterFileName.empty()) {
    RunSettings.ManufacturingMode =
        ReadBoolParameter(RunSettings.ParameterFileName, String::Constant("Firmforge"));
  }
  ++TraceDepth;
  OpenRunLog();
  WriteCatalogueNote();
  ArmStopHandler();
  platform::InstallSignalHandlers();

  FatalError("No unit search is available in this build");

  --TraceDepth;
  DisarmStopHandler();
  CloseComPort();
  EndRunLog();
  ClosingPrompt();
  return 0;
}
