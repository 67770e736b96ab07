// Helpers shared by the foundation's tests: a console that forwards everything to standard
// error (so that death tests can match what a fatal report printed) and a fixture that
// installs a scripted console and a virtual clock and resets the output state.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"

namespace firmcaster {

namespace quillsub_testing {

// Writes beyond the size fail with EFBIG while the limit lives (SIGXFSZ ignored), as on a
// full disk: short writes included.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Output and error go to stderr; a key read shows as "<key>" and reads as Enter.
class StderrConsole : public platform::Console {
 public:
  void Write(const char* data, size_t size) override { std::fwrite(data, 1, size, stderr); }
  void WriteError(const char* data, size_t size) override { std::fwrite(data, 1, size, stderr); }
  int ReadKey() override {
    std::fputs("<key>", stderr);
    return '\r';
  }
  int PollKey() override { return -1; }
};

// What the console shows, with a held-back line end counted as written.
inline std::string ConsoleShown(const platform::ScriptedConsole& console) {
  std::string out = console.out;
  if (ConsoleLine.PendingCR || ConsoleLine.PendingLF) out += "\r\n";
  return out;
}

// How often part occurs in text (overlapping occurrences counted).
inline int CountOccurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetConsole(&console);
    platform::SetClock(&clock);
    StartMicroClock();
    ConsoleLine = ConsoleLineState{};
    StampedPendingNewline = false;
    OutputGates = SinkGates{};
    RunLog = RunLogState{};
    ErrorReportCounter = 0;
  }
  void TearDown() override {
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
    OutputGates = SinkGates{};
    RunLog = RunLogState{};
  }
  // Death tests: everything the child prints reaches stderr, where EXPECT_EXIT looks.
  void UseStderrConsole() { platform::SetConsole(&stderr_console); }

  platform::ScriptedConsole console;
  platform::VirtualClock clock;
  StderrConsole stderr_console;
};

}  // namespace quillsub_testing

}  // namespace firmcaster
