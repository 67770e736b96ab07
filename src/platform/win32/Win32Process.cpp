// The process on Windows: environment, executable location, exit, debugger output, and
// the events that end a run. Ctrl-C and Ctrl-Break arrive on a thread of their own; the
// handler only records them and the main thread ends the process at its next sleep, poll
// or wait through CheckInterrupt, so the exit-time clean-up never runs beside it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

namespace platform {
namespace {

std::atomic<int> recorded_signal{0};
// Set once the process has started to end; exit-time functions that sleep or wait must
// not start a second exit.
std::atomic<bool> exiting{false};
// Stops held back (main thread only).
bool stops_held = false;

BOOL WINAPI ConsoleControlHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      recorded_signal = SIGINT;
      return TRUE;
    case CTRL_BREAK_EVENT:
      recorded_signal = SIGBREAK;
      return TRUE;
    default:
      return FALSE;  // closing the window, log-off and shut-down keep their usual handling
  }
}

// abort() raises SIGABRT on the thread that called it and ends the process as soon as the
// handler returns. Recording it would end the run without its clean-up, so the handler
// ends the process itself through Exit(1), which runs the exit-time functions; this
// program calls abort() only from its one, main thread.
void AbortHandler(int signal_number) {
  recorded_signal = signal_number;
  Exit(1);
}

}  // namespace

namespace win32 {

bool InterruptEndsProcess() { return recorded_signal != 0 && !exiting && !stops_held; }

}  // namespace win32

std::string GetEnv(const char* name) {
  std::vector<char> buffer(256);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(length);  // length is the size needed, terminator included
  }
}

std::string ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      win32::SetSystemErrorText(GetLastError());
      return std::string();
    }
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // the name was cut short
  }
}

void AtExit(void (*fn)()) { std::atexit(fn); }

void Exit(int code) {
  if (exiting.exchange(true)) std::_Exit(code);  // exit() must not run twice
  std::exit(code);
}

void DebugOutput(const char* line) { OutputDebugStringA(line); }

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

void InstallSignalHandlers() {
  std::signal(SIGABRT, AbortHandler);
  SetConsoleCtrlHandler(ConsoleControlHandler, TRUE);
}

bool InterruptPending() { return recorded_signal != 0; }

void CheckInterrupt() {
  if (win32::InterruptEndsProcess()) Exit(1);
}

void HoldStops(bool held) { stops_held = held; }

}  // namespace platform

}  // namespace firmcaster
