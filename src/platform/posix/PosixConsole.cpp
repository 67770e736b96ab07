// The console on POSIX: unbuffered writes to the standard streams, keys read one at a time
// in raw terminal mode, or byte by byte from a standard input that is not a terminal.
#include "platform/posix/PosixConsole.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/posix/PosixInternal.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr int kWaitSliceMs = 20;

// Once a stop is recorded, the console output that is still to come ("-- stopped", the
// last lines) waits at most this long in all for a reader that does not read.
constexpr int64_t kStopWriteBudgetMs = 1000;
// Written in pieces of this size while stopping: a pipe that reports room takes a piece
// without blocking.
constexpr size_t kStopWritePiece = 512;

int64_t stop_write_deadline = -1;

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// While stopping: waits for room within what is left of the budget. False when the time is
// up (the rest of the output is dropped).
bool RoomWhileStopping(int fd) {
  if (stop_write_deadline < 0) stop_write_deadline = NowMs() + kStopWriteBudgetMs;
  for (;;) {
    const int64_t left = stop_write_deadline - NowMs();
    if (left <= 0) return false;
    pollfd wait{fd, POLLOUT, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready > 0) return (wait.revents & POLLOUT) != 0 || (wait.revents & (POLLERR | POLLHUP)) != 0;
    if (ready < 0 && errno != EINTR) return true;  // let the write report it
  }
}

// lost is set for a stream that can no longer be written (its reader gone, a full disk):
// it takes no more output, and the run ends at its next wait.
void WriteAll(int fd, const char* data, size_t size, bool& lost) {
  while (size > 0 && !lost) {
    // A blocking write into a full pipe returns with EINTR when a signal comes; from then on
    // the output waits only within the stop's budget.
    const bool stopping = InterruptPending() || posix::Exiting();
    size_t piece = size;
    if (stopping) {
      if (!RoomWhileStopping(fd)) return;
      piece = std::min(size, kStopWritePiece);
    }
    const ssize_t written = write(fd, data, piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLOUT, 0};
        poll(&wait, 1, kWaitSliceMs);
        continue;
      }
      lost = true;
      posix::RecordStop(SIGPIPE);
      return;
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

void PosixConsole::Write(const char* data, size_t size) {
  WriteAll(output_, data, size, output_lost_);
}

void PosixConsole::WriteError(const char* data, size_t size) {
  WriteAll(error_, data, size, error_lost_);
}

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

}  // namespace firmcaster
