#include "shell/FatalExit.h"

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"

namespace {

PortCloserFn port_closer = nullptr;
bool stop_handler_armed = false;

void StopHandler() {
  WriteText(InfoSink(), "\r\n-- stopped\r\n");
  CloseComPort();
  EndRunLog();
}

void ExitHandler() {
  if (stop_handler_armed) {
    stop_handler_armed = false;
    StopHandler();
  }
}

}  // namespace

void FatalError(const String& message) {
  TextSink info = InfoSink();
  WriteText(info, "Fatal Error: ");
  WriteString(info, message);
  WriteText(info, "\r\n");
  CloseComPort();
  EndRunLog();
  if (!RunSettings.ParameterFileName.empty()) {
    WriteParameter(RunSettings.ParameterFileName, String::Constant("Message"), message);
    ClosingPrompt();
    EndFatally(2);
  }
  ClosingPrompt();
  EndFatally(1);
}

void FatalError(const char* message) { FatalError(String(message)); }

void SetPortCloser(PortCloserFn closer) { port_closer = closer; }

void CloseComPort() {
  if (port_closer != nullptr) port_closer();
}

void RegisterExitHandler() { platform::AtExit(ExitHandler); }
void ArmStopHandler() { stop_handler_armed = true; }
void DisarmStopHandler() { stop_handler_armed = false; }
bool StopHandlerArmed() { return stop_handler_armed; }
