// Child processes on Windows: the argument vector quoted into a command line by the rules
// the C run-time uses to split it again (so the program receives exactly the vector), run
// with CreateProcess (no shell) and waited for.
//
// The child runs in a job object of its own: it is started suspended, put into the job and
// only then resumed, so every process it starts is in the job too. A stop ends the whole
// job; when the child ends of itself, whatever it left running (a worker holding the COM
// port) is ended with the job; and the job is set to end its processes when its last
// handle closes, so even a process that ends without its clean-up takes them with it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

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

// The job of the child being waited for, closed (and its processes ended) at exit.
HANDLE running_job = nullptr;

void EndRunningJobAtExit() {
  if (running_job == nullptr) return;
  TerminateJobObject(running_job, 1);
  CloseHandle(running_job);
  running_job = nullptr;
}

HANDLE MakeJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Ends everything in the job (the child included) and closes it.
void EndJob(HANDLE job) {
  if (job == nullptr) return;
  TerminateJobObject(job, 1);
  CloseHandle(job);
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
    static const bool exitHook = (AtExit(EndRunningJobAtExit), true);
    (void)exitHook;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(arguments[0].c_str(), writable.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
      win32::SetSystemErrorText(GetLastError());
      return false;
    }
    // A system that refuses the job (an old Windows inside a job of its own) still runs the
    // child; a stop then ends the child alone.
    HANDLE job = MakeJob();
    if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
    running_job = job;
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
      if (win32::InterruptEndsProcess()) {
        if (job == nullptr) TerminateProcess(process.hProcess, 1);
        running_job = nullptr;
        EndJob(job);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        CheckInterrupt();
      }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    // What it left behind goes with it.
    running_job = nullptr;
    EndJob(job);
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

}  // namespace firmcaster
