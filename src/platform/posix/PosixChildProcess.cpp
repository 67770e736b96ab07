// Child processes on POSIX: posix_spawn with the argument vector as the program's argv (no
// shell), then waitpid. Descriptors the program opened are close-on-exec, so the child gets
// only the standard streams. A stop recorded while the child runs ends the child first.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixInternal.h"

extern char** environ;

namespace platform {
namespace {

class PosixChildProcesses : public ChildProcesses {
 public:
  bool Run(const std::vector<std::string>& arguments, int* exitCode) override {
    if (arguments.empty()) {
      posix::SetErrnoText(EINVAL);
      return false;
    }
    std::vector<std::string> argv_text = arguments;
    argv_text[0] = posix::NativePath(argv_text[0]);
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (started != 0) {
      posix::SetErrnoText(started);
      return false;
    }
    int status = 0;
    for (;;) {
      const pid_t ended = waitpid(child, &status, 0);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) {
        posix::SetErrnoText(errno);
        return false;
      }
      if (posix::InterruptEndsProcess()) {
        kill(child, SIGTERM);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        CheckInterrupt();
      }
    }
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
