#include "shell/Prompts.h"

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/ParameterFile.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"

namespace {

PortCloserFn port_closer = nullptr;
bool stop_handler_armed = false;

char KeySourceGet(TextSource*) { return static_cast<char>(ReadConsoleKey()); }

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

bool AskYesNo(const String& question) {
  if (RunSettings.YesToPrompts) return true;
  TextSink console = ConsoleSink();
  WriteString(console, question);
  WriteText(console, " (y/n)");
  int key = ReadConsoleKey();
  WriteText(console, "\r\n");
  return key == 'Y' || key == 'y';
}

int64_t ReadNumber() {
  TextSource keys;
  keys.get = KeySourceGet;
  return ReadDecimal(keys);
}

void ClosingPrompt() {
  if (RunSettings.YesToPrompts || RunSettings.ManufacturingMode) return;
  TextSink console = ConsoleSink();
  WriteText(console, "Press Enter key to continue");
  ReadConsoleKey();
  WriteText(console, "\r\n");
}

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
    platform::Exit(2);
  }
  ClosingPrompt();
  platform::Exit(1);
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
