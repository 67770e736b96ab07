// The process on POSIX: environment, executable location, exit, and the signals that end a
// run. Signal handlers only record the signal; the main thread ends the process at its next
// sleep, poll or wait through CheckInterrupt, so the exit-time clean-up runs on the main
// thread and never beside it.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixInternal.h"

namespace firmcaster {

namespace platform {
namespace {

volatile sig_atomic_t recorded_signal = 0;
// Set once the process has started to end; exit-time functions that sleep or wait must
// not start a second exit.
volatile sig_atomic_t exiting = 0;
// Stops held back (main thread only).
bool stops_held = false;

void RecordSignal(int signal_number) { recorded_signal = signal_number; }

// abort() raises SIGABRT on the thread that called it, and the process dies as soon as the
// handler returns. Recording it would end the run without its clean-up, so for an abort
// raised by this process (on its one, main thread) the handler ends the process itself
// through Exit(1), which runs the exit-time functions. A SIGABRT sent from another process
// arrives at an arbitrary point and is only recorded, like the other signals.
void AbortHandler(int signal_number, siginfo_t* info, void*) {
  recorded_signal = signal_number;
  const bool raised_here = info == nullptr || info->si_code == SI_TKILL ||
                           (info->si_code == SI_USER && info->si_pid == getpid());
  if (raised_here) Exit(1);
}

}  // namespace

namespace posix {

bool InterruptEndsProcess() { return recorded_signal != 0 && exiting == 0 && !stops_held; }

bool Exiting() { return exiting != 0; }

void RecordStop(int reason) {
  if (recorded_signal == 0) recorded_signal = reason;
}

}  // namespace posix

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      posix::SetErrnoText(errno);
      return std::string();
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

void AtExit(void (*fn)()) { std::atexit(fn); }

void Exit(int code) {
  if (exiting != 0) _exit(code);  // exit() must not run twice
  exiting = 1;
  std::exit(code);
}

void DebugOutput(const char*) {}  // no debugger listens for this output on POSIX

unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

void InstallSignalHandlers() {
  // No SA_RESTART: a read, write, open or wait blocked when the signal comes returns with
  // EINTR, and the waits notice the stop instead of waiting on.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  action.sa_handler = RecordSignal;
  // The user signals and the alarm would end the process on the spot, without the clean-up
  // (the port's lock file left behind): they stop the run like SIGTERM.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaction(signal_number, &action, nullptr);
  }
  // A reader that went away (firmcaster ... | head) makes the console write fail with
  // EPIPE, and the console ends the run cleanly; the signal would kill it on the spot.
  struct sigaction ignore {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction abort_action {};
  sigemptyset(&abort_action.sa_mask);
  abort_action.sa_flags = SA_SIGINFO;
  abort_action.sa_sigaction = AbortHandler;
  sigaction(SIGABRT, &abort_action, nullptr);
}

bool InterruptPending() { return recorded_signal != 0; }

void CheckInterrupt() {
  if (posix::InterruptEndsProcess()) Exit(1);
}

void HoldStops(bool held) { stops_held = held; }

}  // namespace platform

}  // namespace firmcaster
