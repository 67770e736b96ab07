// The POSIX console over three file descriptors: the process's standard streams in the
// program, pipes or a pseudo-terminal in tests.
#pragma once

#include "platform/Platform.h"

namespace platform {

class PosixConsole : public Console {
 public:
  PosixConsole(int input_fd, int output_fd, int error_fd)
      : input_(input_fd), output_(output_fd), error_(error_fd) {}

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
};

}  // namespace platform
