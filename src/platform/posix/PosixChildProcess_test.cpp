// Real child processes: the argument vector reaches the program exactly (no shell splits or
// expands it), the exit code comes back, a program that cannot be started says so, and
// nothing the program started outlives it: not on a stop, not when it ends of itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

TEST(ChildProcesses, ArgumentsArriveExactlyAndTheExitCodeComesBack) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("child-" + std::to_string(getpid()));
  // The script writes each argument it received on a line of its own, then exits with 7.
  const std::vector<std::string> arguments = {
      "/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"; exit 7",
      out.string(), "-g /tmp/a b;mcu=4", "\"quoted\"", "$HOME", "*", "; rm -rf x"};
  int code = -1;
  ASSERT_TRUE(SystemChildProcesses().Run(arguments, &code)) << LastErrorText();
  EXPECT_EQ(code, 7);
  std::ifstream in(out);
  std::vector<std::string> received;
  for (std::string line; std::getline(in, line);) received.push_back(line);
  EXPECT_EQ(received, std::vector<std::string>(arguments.begin() + 4, arguments.end()));
  std::filesystem::remove(out);

  ASSERT_TRUE(SystemChildProcesses().Run({"/bin/true"}, &code));
  EXPECT_EQ(code, 0);
}

TEST(ChildProcesses, AProgramThatIsNotThereDoesNotStart) {
  int code = -1;
  SetLastErrorText("");
  EXPECT_FALSE(SystemChildProcesses().Run({"/no/such/program"}, &code));
  EXPECT_FALSE(LastErrorText().empty());
  EXPECT_FALSE(SystemChildProcesses().Run({}, &code));
}

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool Gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<long> Pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<long> pids;
  for (long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

class ChildGroups : public testing::Test {
 protected:
  ChildGroups()
      : pids(std::filesystem::temp_directory_path() / ("child-pids-" + std::to_string(getpid()))) {
    std::filesystem::remove(pids);
  }
  ~ChildGroups() override {
    for (long pid : Pids(pids)) kill(static_cast<pid_t>(pid), SIGKILL);
    std::filesystem::remove(pids);
  }
  // A wrapper that ignores SIGTERM and starts a worker (which inherits that), both written
  // to the pid file; then `tail`.
  std::vector<std::string> Wrapper(const std::string& tail) const {
    return {"/bin/sh", "-c",
            "trap '' TERM; sleep 1000 & echo $! > \"$0\"; echo $$ >> \"$0\"; " + tail,
            pids.string()};
  }
  std::filesystem::path pids;
};

// A stop while the program runs ends its whole group, SIGTERM ignored or not: SIGTERM, the
// grace, SIGKILL, and then the run, in about 2 s.
TEST_F(ChildGroups, AStopEndsTheWholeGroupWithinTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        int code = 0;
        SystemChildProcesses().Run(Wrapper("kill -TERM $PPID; wait"), &code);
        _exit(5);  // the stop must end the run
      },
      testing::ExitedWithCode(1), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  const std::vector<long> started = Pids(pids);
  ASSERT_EQ(started.size(), 2u);
  for (long pid : started) EXPECT_TRUE(Gone(pid)) << pid;
}

// A program that ends of itself and leaves a worker behind (one that would hold the COM
// port) takes the worker with it; its exit code still comes back.
TEST_F(ChildGroups, AWorkerLeftBehindIsEnded) {
  int code = -1;
  ASSERT_TRUE(SystemChildProcesses().Run(Wrapper("exit 4"), &code)) << LastErrorText();
  EXPECT_EQ(code, 4);
  const std::vector<long> started = Pids(pids);
  ASSERT_EQ(started.size(), 2u);
  for (long pid : started) EXPECT_TRUE(Gone(pid)) << pid;
}

// The id names this run's temporary files, so two runs at once never share one: it is the id
// the system knows this process by (a child's parent), and another process has another.
TEST(ChildProcesses, ProcessIdIsTheIdOtherProcessesKnowThisRunBy) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("child-ids-" + std::to_string(getpid()));
  int code = -1;
  ASSERT_TRUE(SystemChildProcesses().Run({"/bin/sh", "-c", "echo $PPID $$ > \"$0\"", out.string()},
                                         &code))
      << LastErrorText();
  ASSERT_EQ(code, 0);
  unsigned long parent = 0;
  unsigned long child = 0;
  std::ifstream(out) >> parent >> child;
  std::filesystem::remove(out);
  EXPECT_EQ(ProcessId(), parent);
  EXPECT_NE(ProcessId(), child);
  EXPECT_NE(child, 0u);
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
