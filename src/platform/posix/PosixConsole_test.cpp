#include "platform/posix/PosixConsole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

namespace firmcaster {

namespace platform {
namespace {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    CloseWriteEnd();
  }
  void CloseWriteEnd() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  void Put(const std::string& bytes) const {
    ASSERT_EQ(write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int read_end = -1;
  int write_end = -1;
};

// Everything that can be read from fd without waiting.
std::string Available(int fd) {
  std::string bytes;
  pollfd wait{fd, POLLIN, 0};
  while (poll(&wait, 1, 0) > 0 && (wait.revents & POLLIN) != 0) {
    char chunk[256];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

TEST(PosixConsolePipeTest, ReadKeyTakesBytesMapsLineEndsAndEndOfInputToEnter) {
  Pipe in;
  Pipe out;
  in.Put("a\x1b\r\n\nz");
  in.CloseWriteEnd();
  PosixConsole console(in.read_end, out.write_end, out.write_end);

  const int expected[] = {'a', 0x1b, '\r', '\r', '\r', 'z', '\r', '\r'};
  for (int key : expected) EXPECT_EQ(console.ReadKey(), key);
  // Printable keys are echoed; Esc and the line ends are not.
  EXPECT_EQ(Available(out.read_end), "az");
}

TEST(PosixConsolePipeTest, PollKeyNeverConsumesAPipe) {
  Pipe in;
  Pipe out;
  in.Put("x");
  PosixConsole console(in.read_end, out.write_end, out.write_end);

  EXPECT_EQ(console.PollKey(), -1);
  EXPECT_EQ(console.PollKey(), -1);
  EXPECT_EQ(console.ReadKey(), 'x');
  EXPECT_EQ(Available(out.read_end), "x");
}

TEST(PosixConsolePipeTest, WriteAndWriteErrorGoToTheirOwnDescriptors) {
  Pipe out;
  Pipe err;
  Pipe in;
  PosixConsole console(in.read_end, out.write_end, err.write_end);
  console.Write("abc\r\n", 5);
  console.WriteError("oops", 4);
  EXPECT_EQ(Available(out.read_end), "abc\r\n");
  EXPECT_EQ(Available(err.read_end), "oops");
}

// The reader went away: the write fails (SIGPIPE ignored), the console takes no more
// output and the run ends at its next wait with exit code 1, through the exit-time functions.
TEST(PosixConsolePipeTest, AClosedReaderEndsTheRunCleanly) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        Pipe out;
        Pipe err;
        Pipe in;
        PosixConsole console(in.read_end, out.write_end, err.write_end);
        close(out.read_end);
        out.read_end = -1;
        console.Write("lost", 4);
        console.WriteError("still here\n", 11);
        std::fputs(InterruptPending() ? "stop recorded\n" : "no stop\n", stderr);
        CheckInterrupt();
        std::fputs("not reached\n", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "stop recorded\n$");
}

// A console write into a pipe nobody reads blocks; a stop ends it, and what comes after the
// stop gives up within about a second instead of blocking for ever.
TEST(PosixConsolePipeTest, AWriteIntoAFullPipeGivesWayToAStop) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        Pipe out;
        Pipe err;
        Pipe in;
        PosixConsole console(in.read_end, out.write_end, err.write_end);
        const pthread_t main_thread = pthread_self();
        std::thread stopper([main_thread] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          pthread_kill(main_thread, SIGINT);  // the thread that waits in the write
        });
        const std::string big(1 << 20, 'x');  // far more than a pipe holds
        const auto start = std::chrono::steady_clock::now();
        console.Write(big.data(), big.size());
        console.Write(big.data(), big.size());  // after the stop: gives up in time
        const auto waited = std::chrono::steady_clock::now() - start;
        stopper.join();
        std::fprintf(stderr, "%s\n",
                     waited < std::chrono::seconds(3) ? "returned in time" : "too slow");
        std::exit(InterruptPending() ? 3 : 0);
      },
      testing::ExitedWithCode(3), "returned in time");
}

// A pseudo-terminal: the program's side (the slave) and the keyboard's side (the master).
class PosixConsoleTerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
    ASSERT_NE(cooked_.c_lflag & ICANON, 0u);
    ASSERT_NE(cooked_.c_lflag & ECHO, 0u);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool InRawMode() const {
    termios now{};
    return tcgetattr(slave_, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
  }
  void ExpectCookedAgain() const {
    termios now{};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, cooked_.c_lflag);
    EXPECT_EQ(now.c_cc[VMIN], cooked_.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], cooked_.c_cc[VTIME]);
  }

  // Types key once the terminal is in raw mode, as a person would during the read. Returns
  // what ReadKey returned and whether raw mode was seen.
  int TypeDuringReadKey(PosixConsole& console, const std::string& key, bool* raw_seen) {
    std::atomic<bool> seen{false};
    std::thread keyboard([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!InRawMode() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      seen = InRawMode();
      // Without raw mode the read waits for a whole line: end it so the test can finish.
      const std::string typed = seen ? key : key + "\n";
      EXPECT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    });
    const int result = console.ReadKey();
    keyboard.join();
    *raw_seen = seen;
    return result;
  }

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
};

TEST_F(PosixConsoleTerminalTest, ReadKeyReadsInRawModeEchoesItselfAndRestoresTheTerminal) {
  Pipe out;
  PosixConsole console(slave_, out.write_end, out.write_end);

  bool raw_seen = false;
  EXPECT_EQ(TypeDuringReadKey(console, "k", &raw_seen), 'k');
  EXPECT_TRUE(raw_seen);
  ExpectCookedAgain();
  EXPECT_EQ(Available(out.read_end), "k");
  EXPECT_EQ(Available(master_), "");  // the terminal itself did not echo the key

  EXPECT_EQ(TypeDuringReadKey(console, "\r", &raw_seen), '\r');
  EXPECT_TRUE(raw_seen);
  ExpectCookedAgain();
  EXPECT_EQ(Available(out.read_end), "");  // Enter is not echoed
  EXPECT_EQ(Available(master_), "");
}

TEST_F(PosixConsoleTerminalTest, PollKeyReturnsAWaitingKeyWithoutEcho) {
  Pipe out;
  PosixConsole console(slave_, out.write_end, out.write_end);
  EXPECT_EQ(console.PollKey(), -1);
  ExpectCookedAgain();

  ASSERT_EQ(write(master_, "q", 1), 1);
  int key = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (key == -1 && std::chrono::steady_clock::now() < give_up) {
    key = console.PollKey();
    if (key == -1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(key, 'q');
  EXPECT_EQ(console.PollKey(), -1);  // consumed
  ExpectCookedAgain();
  EXPECT_EQ(Available(out.read_end), "");
}

TEST_F(PosixConsoleTerminalTest, InterruptAtAPromptEndsTheRunAndRestoresTheTerminal) {
  Pipe out;
  PosixConsole console(slave_, out.write_end, out.write_end);
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          kill(getpid(), SIGINT);
        }).detach();
        console.ReadKey();
        _exit(7);  // a key read means the interrupt was missed
      },
      testing::ExitedWithCode(1), "");
  ExpectCookedAgain();
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
