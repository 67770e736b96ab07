#include "shell/FatalExit.h"

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunLogFile.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

// Some units of a completed run could not be updated.
constexpr int kExitPartial = 3;

PortCloserFn port_closer = nullptr;
bool stop_handler_armed = false;
const char* failure_note = nullptr;

void StopHandler() {
  WriteText(InfoSink(), "\r\n-- stopped\r\n");
  CloseComPort();
  EndRunLogReported();
}

void ExitHandler() {
  if (stop_handler_armed) {
    stop_handler_armed = false;
    StopHandler();
  }
  runreport::Write();
  FinishConsoleLine();
}

}  // namespace

namespace {

void ReportNotStored() {
  TextSink console = ConsoleSink();
  WriteText(console, "\r\nMessage not stored in ");
  WriteString(console, RunSettings.ParameterFileName);
  WriteText(console, "\r\n");
}

// The message under "Message" in the parameter file; one that cannot be stored is reported.
void StoreMessage(const String& message) {
  if (WriteParameter(RunSettings.ParameterFileName, String::Constant("Message"), message)) return;
  ReportNotStored();
}

void WriteFatalLine(const String& message) {
  TextSink info = InfoSink();
  WriteText(info, "Fatal Error: ");
  WriteString(info, message);
  WriteText(info, "\r\n");
}

}  // namespace

void FatalError(const String& message) {
  WriteFatalLine(message);
  EndRunFailed(message);
}

void FatalErrorNotStored(const String& message) {
  WriteFatalLine(message);
  runreport::SetOutcome("fatal", 1, message.str());
  CloseComPort();
  EndRunLogReported();
  // The caller reads the result from the file it named: a failure of that file itself (also
  // while the message of another failure was being stored) is a failure as any other.
  const bool named = !RunSettings.ParameterFileName.empty();
  if (named) ReportNotStored();
  ClosingPrompt();
  EndFatally(named ? 2 : 1);
}

void EndRunFailed(const String& message) {
  // A run that failed inside a step that held stops back can be stopped again.
  platform::HoldStops(false);
  if (failure_note != nullptr) {
    TextSink info = InfoSink();
    WriteText(info, failure_note);
    WriteText(info, "\r\n");
  }
  CloseComPort();
  EndRunLogReported();
  runreport::SetOutcome("fatal", RunSettings.ParameterFileName.empty() ? 1 : 2, message.str());
  if (!RunSettings.ParameterFileName.empty()) {
    StoreMessage(message);
    ClosingPrompt();
    EndFatally(2);
  }
  ClosingPrompt();
  EndFatally(1);
}

void EndRunPartial(const String& message) {
  // A stop recorded after the last wait ends the run as a stop.
  platform::CheckInterrupt();
  runreport::SetOutcome("partial", kExitPartial, message.str());
  DisarmStopHandler();
  CloseComPort();
  EndRunLogReported();
  if (!RunSettings.ParameterFileName.empty()) StoreMessage(message);
  ClosingPrompt();
  FinishConsoleLine();
  EndFatally(kExitPartial);
}

void FatalError(const char* message) { FatalError(String(message)); }

void EndRunAnsweredNo() {
  runreport::SetOutcome("answeredNo", 1);
  EndFatally(1);
}

bool EndRunLogReported() {
  // Taken before the log is ended, so the report does not depend on what EndRunLog leaves in the
  // log state.
  String name = RunLogName();
  if (EndRunLog()) return true;
  TextSink console = ConsoleSink();
  WriteText(console, "\r\nThe log file could not be written completely: ");
  WriteString(console, name);
  WriteText(console, "\r\n");
  return false;
}

void SetFailureNote(const char* line) { failure_note = line; }

void SetPortCloser(PortCloserFn closer) { port_closer = closer; }

void CloseComPort() {
  if (port_closer != nullptr) port_closer();
}

void RegisterExitHandler() { platform::AtExit(ExitHandler); }
void ArmStopHandler() { stop_handler_armed = true; }
void DisarmStopHandler() { stop_handler_armed = false; }
bool StopHandlerArmed() { return stop_handler_armed; }

}  // namespace firmcaster
