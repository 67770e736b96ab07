// The POSIX console over three file descriptors: the process's standard streams in the
// program, pipes or a pseudo-terminal in tests.
#pragma once

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {

class PosixConsole : public Console {
 public:
  PosixConsole(int input_fd, int output_fd, int error_fd)
      : input_(input_fd), output_(output_fd), error_(error_fd) {}

  // A stream that can no longer be written (EPIPE, a full disk) takes no more output and
  // records a stop, so the run ends cleanly at its next wait. A write blocked by a full pipe
  // gives way to a stop: after one, the rest of the output waits about a second at most.
  void Write(const char* data, size_t size) override;
  void WriteError(const char* data, size_t size) override;
  // On a terminal the key is read in raw mode (no line editing, no terminal echo) and the
  // terminal settings are restored afterwards, also when a signal ends the wait.
  int ReadKey() override;
  int PollKey() override;

 private:
  int input_;
  int output_;
  int error_;
  bool output_lost_ = false;
  bool error_lost_ = false;
};

}  // namespace platform

}  // namespace firmcaster
