// Real child processes: the argument vector reaches the program exactly (no shell splits or
// expands it), the exit code comes back, a program that cannot be started says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.h"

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

TEST(ChildProcesses, ProcessIdIsThisProcesss) {
  EXPECT_EQ(ProcessId(), static_cast<unsigned long>(getpid()));
}

}  // namespace
}  // namespace platform
