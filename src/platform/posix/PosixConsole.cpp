// The console on POSIX: unbuffered writes to the standard streams, keys read one at a time
// in raw terminal mode, or byte by byte from a standard input that is not a terminal.
#include "platform/posix/PosixConsole.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/PosixInternal.h"

namespace platform {
namespace {

constexpr int kWaitSliceMs = 20;

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLOUT, 0};
        poll(&wait, 1, kWaitSliceMs);
        continue;
      }
      return;  // nowhere left to report a console that cannot be written
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Puts a terminal into raw mode (no line editing, no terminal echo; signals from the
// keyboard stay on) for the lifetime of the object.
class RawTerminal {
 public:
  RawTerminal(int fd, bool wait_for_byte) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = wait_for_byte ? 1 : 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() { Restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  void Restore() {
    if (!active_) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Reads one byte, waiting in short slices so that a recorded signal ends the process
// (after the terminal settings are restored). -1 at end of input or on an error.
int ReadByte(int fd, RawTerminal* raw) {
  for (;;) {
    if (posix::InterruptEndsProcess()) {
      if (raw != nullptr) raw->Restore();
      CheckInterrupt();
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    unsigned char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got == 0) return -1;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

PosixConsole system_console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);

}  // namespace

void PosixConsole::Write(const char* data, size_t size) { WriteAll(output_, data, size); }

void PosixConsole::WriteError(const char* data, size_t size) { WriteAll(error_, data, size); }

int PosixConsole::ReadKey() {
  int key;
  if (isatty(input_) == 1) {
    RawTerminal raw(input_, true);
    key = ReadByte(input_, &raw);
  } else {
    key = ReadByte(input_, nullptr);
  }
  if (key < 0 || key == '\n') key = '\r';
  if (key >= 0x20 && key <= 0x7E) {
    const char echo = static_cast<char>(key);
    Write(&echo, 1);
  }
  return key;
}

int PosixConsole::PollKey() {
  CheckInterrupt();
  if (isatty(input_) != 1) return -1;  // a pipe or file is left for ReadKey
  RawTerminal raw(input_, false);
  pollfd wait{input_, POLLIN, 0};
  if (poll(&wait, 1, 0) <= 0 || (wait.revents & POLLIN) == 0) return -1;
  unsigned char byte = 0;
  if (read(input_, &byte, 1) != 1) return -1;
  return byte == '\n' ? '\r' : byte;
}

Console& SystemConsole() { return system_console; }

}  // namespace platform
