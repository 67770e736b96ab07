// Child processes on Windows: the argument vector quoted into a command line by the rules
// the C run-time uses to split it again (so the program receives exactly the vector), run
// with CreateProcess (no shell) and waited for. A stop recorded while the child runs ends
// the child first.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace platform {
namespace {

// One argument as the C run-time reads it back: in double quotes when it holds a blank, a
// tab or a quote (or is empty); a quote is escaped by a backslash, and backslashes are
// doubled in front of a quote or the closing quote.
void AppendQuoted(std::string& line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

class Win32ChildProcesses : public ChildProcesses {
 public:
  bool Run(const std::vector<std::string>& arguments, int* exitCode) override {
    if (arguments.empty()) {
      win32::SetSystemErrorText(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) line += ' ';
      AppendQuoted(line, arguments[i]);
    }
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(arguments[0].c_str(), writable.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
      win32::SetSystemErrorText(GetLastError());
      return false;
    }
    CloseHandle(process.hThread);
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
      if (win32::InterruptEndsProcess()) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        CheckInterrupt();
      }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    *exitCode = static_cast<int>(code);
    return true;
  }
};

}  // namespace

unsigned long ProcessId() { return GetCurrentProcessId(); }

ChildProcesses& SystemChildProcesses() {
  static Win32ChildProcesses children;
  return children;
}

}  // namespace platform
