// Child processes on POSIX: posix_spawn with the argument vector as the program's argv (no
// shell), in a process group of its own, then waited for. Descriptors the program opened are
// close-on-exec, so the child gets only the standard streams.
//
// The child's whole group is ended on a stop, and whatever it left running when it ended
// of itself: SIGTERM to the group, up to kGraceMs for it to go, then SIGKILL. A program
// that ignores SIGTERM, or a wrapper whose worker still holds the COM port, cannot keep the
// run from ending or the port from being opened again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixInternal.h"

extern char** environ;

namespace firmcaster {

namespace platform {
namespace {

constexpr uint32_t kGraceMs = 2000;
// After SIGKILL: how long the group may take to go (a worker left a zombie by a parent that
// does not reap it would stay in the group for ever).
constexpr uint32_t kKilledMs = 1000;
constexpr long kPollMs = 10;

// The group of the child being waited for (0: none), for the exit-time clean-up.
volatile pid_t running_group = 0;

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void Pause() {
  timespec pause{0, kPollMs * 1000000};
  nanosleep(&pause, nullptr);  // a signal only cuts it short
}

bool GroupGone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Reaps the child when it has ended; true once it is reaped (*status set).
bool Reap(pid_t child, int* status, bool* reaped) {
  if (*reaped) return true;
  pid_t ended;
  do {
    ended = waitpid(child, status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended == child || (ended < 0 && errno == ECHILD)) *reaped = true;
  return *reaped;
}

// Waits until the child is reaped and nothing is left in its group, up to limitMs.
bool WaitForGroup(pid_t child, int* status, bool* reaped, uint32_t limitMs) {
  const uint64_t end = NowMs() + limitMs;
  for (;;) {
    if (Reap(child, status, reaped) && GroupGone(child)) return true;
    if (NowMs() >= end) return false;
    Pause();
  }
}

// SIGTERM to the group, the grace, then SIGKILL; the child is reaped in any case.
void EndGroup(pid_t child, int* status, bool* reaped) {
  if (Reap(child, status, reaped) && GroupGone(child)) return;
  kill(-child, SIGTERM);
  if (WaitForGroup(child, status, reaped, kGraceMs)) return;
  kill(-child, SIGKILL);
  WaitForGroup(child, status, reaped, kKilledMs);
  if (!*reaped) {
    while (waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
    *reaped = true;
  }
}

// A process that ends while a child runs (a fatal end between the polls) takes the child's
// group with it.
void EndRunningGroupAtExit() {
  const pid_t group = running_group;
  if (group <= 0) return;
  running_group = 0;
  int status = 0;
  bool reaped = false;
  EndGroup(group, &status, &reaped);
}

class PosixChildProcesses : public ChildProcesses {
 public:
  bool Run(const std::vector<std::string>& arguments, int* exitCode) override {
    if (arguments.empty()) {
      posix::SetErrnoText(EINVAL);
      return false;
    }
    static const bool exitHook = (AtExit(EndRunningGroupAtExit), true);
    (void)exitHook;
    std::vector<std::string> argv_text = arguments;
    argv_text[0] = posix::NativePath(argv_text[0]);
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // A group of its own (Ctrl-C at the terminal reaches this program only, which then ends
    // the group), the signal mask cleared and a broken pipe back to its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) {
      posix::SetErrnoText(started);
      return false;
    }
    running_group = child;
    int status = 0;
    bool reaped = false;
    while (!Reap(child, &status, &reaped)) {
      if (posix::InterruptEndsProcess()) {
        EndGroup(child, &status, &reaped);
        running_group = 0;
        CheckInterrupt();
      }
      Pause();
    }
    // What it left behind (a worker holding the port) goes with it.
    EndGroup(child, &status, &reaped);
    running_group = 0;
    if (WIFEXITED(status)) {
      *exitCode = WEXITSTATUS(status);
    } else {
      // Ended by a signal: the shells' convention, 128 + the signal's number.
      *exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // posix_spawn reports a program that cannot be executed as exit code 127 of the child.
    if (WIFEXITED(status) && *exitCode == 127 && access(argv[0], X_OK) != 0) {
      posix::SetErrnoText(errno);
      return false;
    }
    return true;
  }
};

}  // namespace

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

ChildProcesses& SystemChildProcesses() {
  static PosixChildProcesses children;
  return children;
}

}  // namespace platform

}  // namespace firmcaster
