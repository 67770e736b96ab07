// The command line seen from outside: the requests answered at once (--help, --version,
// --list-ports), a refused unit ID, and the run-ending messages of the program's own files
// (the run log of an installed program, the parameter file).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/Harness.h"

namespace {

using e2e::Contains;
using e2e::RunResult;
using e2e::Sandbox;

constexpr const char* kBanner = "Firmcaster 6.11r04\r\n";

// A stamped console line ("07.481: ") is the run log's layout, never a console message's.
bool HasStamp(const std::string& out) {
  return std::regex_search(out, std::regex("[0-9]{2,}\\.[0-9]{3}: "));
}

// The line of the output that starts with the text (empty when none).
std::string LineStarting(const std::string& out, const std::string& start) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(start, 0) == 0) return line;
  }
  return std::string();
}

// A pseudo-terminal: the far end of a serial line, linked into the sandbox as a COM port.
class Terminal {
 public:
  explicit Terminal(mode_t mode) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) abort();
    device_ = ptsname(master_);
    chmod(device_.c_str(), mode);
  }
  ~Terminal() {
    if (held_ >= 0) close(held_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  const std::string& device() const { return device_; }
  // Another program holds the port the way a second firmcaster or picocom does.
  bool Hold() {
    held_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return held_ >= 0 && flock(held_, LOCK_EX | LOCK_NB) == 0;
  }

 private:
  int master_ = -1;
  int held_ = -1;
  std::string device_;
};

TEST(CommandLineEndToEnd, EveryFormOfHelpPrintsTheUsageAndEndsWithZero) {
  for (const char* form : {"--help", "-h", "-?", "/?"}) {
    Sandbox box;
    const RunResult r = box.Run({form});  // no -y: nothing may wait for a key
    EXPECT_EQ(r.exit_code, 0) << form << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(std::string(kBanner) + "Usage: Firmcaster [options] [Filename] [[COM]<port>]\r\n", 0), 0u)
        << form << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "\r\n--list-ports\r\n")) << form;
    EXPECT_TRUE(Contains(r.out, "default setting for auto-search are 19200 baud, no parity.\r\n"))
        << form;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << form;
    EXPECT_FALSE(Contains(r.out, "Fatal Error")) << form;
    EXPECT_FALSE(Contains(r.out, "Incorrect arguments")) << form;
    EXPECT_FALSE(Contains(r.out, "Press Enter key")) << form;
    EXPECT_FALSE(std::filesystem::exists(box.LogFolder())) << form;  // no run was started
  }
}

TEST(CommandLineEndToEnd, VersionPrintsTheBannerAndTheBuild) {
  Sandbox box;
  const RunResult r = box.Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Firmcaster 6\\.11r04\r\nBuild: (gcc|clang) [^,\r\n]+, "
                        "20[0-9]{2}-[01][0-9]-[0-3][0-9], Linux\r\n")))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(box.LogFolder()));
}

TEST(CommandLineEndToEnd, AUnitIdTheBusCannotCarryIsRefusedBeforeAnyPortIsOpened) {
  Sandbox box;
  Terminal line(0666);
  std::filesystem::create_symlink(line.device(), box.path("dev/com1"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-y", "-u300", "1"}, {"-y", "-u", "256", "1"}}) {
    const RunResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string(kBanner) + "Usage: Firmcaster")) << r.out;
    EXPECT_TRUE(Contains(r.out, "no parity.\r\nFatal Error: Incorrect arguments\r\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "COM1")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(box.LogFolder())) << r.out;
  }
}

TEST(CommandLineEndToEnd, ListPortsShowsEachPortWithItsDeviceAndWhetherItIsFree) {
  Sandbox box;
  Terminal free_line(0666);
  Terminal held_line(0666);
  ASSERT_TRUE(held_line.Hold());
  const std::string dev = box.path("dev");
  std::filesystem::create_symlink(free_line.device(), dev + "/com1");
  std::filesystem::create_symlink(held_line.device(), dev + "/com12");
  std::filesystem::create_symlink(dev + "/gone", dev + "/com5");  // a device that is not there
  std::ofstream(dev + "/com7") << "";                               // no serial port at all
  std::ofstream(dev + "/notes") << "";                              // no COM name

  const RunResult r = box.Run({"--list-ports"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  const std::string com1 = LineStarting(r.out, "COM1 ");
  EXPECT_TRUE(Contains(com1, dev + "/com1 -> " + free_line.device() + "  ")) << r.out;
  EXPECT_EQ(com1.substr(com1.size() - 6), "  free") << r.out;
  const std::string com12 = LineStarting(r.out, "COM12 ");
  EXPECT_TRUE(Contains(com12, dev + "/com12 -> " + held_line.device() + "  ")) << r.out;
  EXPECT_EQ(com12.substr(com12.size() - 27), "  in use by another program") << r.out;
  EXPECT_TRUE(Contains(LineStarting(r.out, "COM7 "), "  not accessible: not a serial port ("))
      << r.out;
  EXPECT_EQ(LineStarting(r.out, "COM5"), "") << r.out;
  // In number order, three ports and the banner, no lock file and no log.
  EXPECT_LT(r.out.find("COM1 "), r.out.find("COM7 "));
  EXPECT_LT(r.out.find("COM7 "), r.out.find("COM12 "));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  EXPECT_FALSE(std::filesystem::exists(box.LogFolder()));

  // The held port is still held by its program, and the free one is free again.
  const RunResult again = box.Run({"--list-ports"});
  EXPECT_TRUE(Contains(LineStarting(again.out, "COM1 "), "  free")) << again.out;
  EXPECT_TRUE(Contains(LineStarting(again.out, "COM12 "), "  in use by another program"));

  // Nothing there: said so, still exit code 0.
  std::filesystem::remove_all(dev);
  std::filesystem::create_directories(dev);
  const RunResult none = box.Run({"--list-ports"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, std::string(kBanner) + "No COM port on this computer\r\n");
}

TEST(CommandLineEndToEnd, ListPortsSaysWhatWouldHelpForAPortTheUserMayNotOpen) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Sandbox box;
  Terminal open_line(0666);
  Terminal closed_line(0600);  // root's alone
  std::filesystem::create_symlink(open_line.device(), box.path("dev/com1"));
  std::filesystem::create_symlink(closed_line.device(), box.path("dev/com2"));
  box.RunAs(65534, 65534);
  const RunResult r = box.Run({"--list-ports"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(LineStarting(r.out, "COM1 "), "  free")) << r.out;
  const std::string denied = LineStarting(r.out, "COM2 ");
  EXPECT_TRUE(Contains(denied, "  not accessible: Access denied (Permission denied); " +
                                   box.path("dev/com2") + ": owner root, group "))
      << r.out;
  EXPECT_TRUE(Contains(denied, ", mode 0600; the user nobody is in the group nogroup; only its "
                               "owner root may read and write it"))
      << r.out;
  EXPECT_FALSE(Contains(denied, "add the user to group")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Error:")) << r.out;
}

// An installed program (its folder may not be written) keeps its logs in the user's state
// folder; without one the run ends with one message naming the folder and the variable.
TEST(CommandLineEndToEnd, AnInstalledProgramWithoutAStateFolderSaysWhichFolderAndWhatToSet) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  struct Case {
    const char* name;
    bool set_home;
    const char* home;  // relative to the sandbox
    std::string message;
  } cases[] = {
      {"HOME unset", false, "", "the program's folder @/bin may not be written and HOME is not set"},
      {"HOME empty", true, "", "the program's folder @/bin may not be written and HOME is not set"},
      {"HOME read-only", true, "home",
       "Cannot make the folder @/home/.local/state/Tolvenor/LogFiles (Permission denied)"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.SetEnv("TOLVENORPORT", "COM7");
    box.UnsetEnv("XDG_STATE_HOME");
    if (c.set_home) {
      box.SetEnv("HOME", *c.home ? box.path(c.home) : "");
    } else {
      box.UnsetEnv("HOME");
    }
    box.RunAs(65534, 65534);
    ASSERT_EQ(chmod(box.path("bin").c_str(), 0555), 0);
    ASSERT_EQ(chmod(box.path("home").c_str(), 0555), 0);
    std::string message = c.message;
    message.replace(message.find('@'), 1, box.root());
    const RunResult r = box.Run({"-y"});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
    const std::string fatal = LineStarting(r.out, "Fatal Error: ");
    EXPECT_TRUE(Contains(fatal, message)) << c.name << "\n" << r.out;
    EXPECT_EQ(fatal.substr(fatal.size() - 51), "; set XDG_STATE_HOME to a folder the user may write")
        << c.name << "\n" << r.out;
    EXPECT_EQ(r.out, std::string(kBanner) + fatal + "\r\n") << c.name;  // that one line only
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(box.path("bin/LogFiles"))) << c.name;
  }

  // Given a state folder the same program runs.
  Sandbox box;
  box.SetEnv("TOLVENORPORT", "COM7");
  box.UnsetEnv("HOME");
  box.RunAs(65534, 65534);
  ASSERT_EQ(chmod(box.path("bin").c_str(), 0555), 0);
  const RunResult r = box.Run({"-y"});
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unable to connect to Tolvenor unit")) << r.out;
  const std::string logs = box.path("home/.local/state/Tolvenor/LogFiles");
  ASSERT_TRUE(std::filesystem::is_directory(logs)) << r.out;
  EXPECT_FALSE(std::filesystem::is_empty(logs)) << r.out;
}

// The station reads the exit code: a parameter file that cannot be used is a failure (2),
// said to hold no message.
TEST(CommandLineEndToEnd, AParameterFileThatCannotBeUsedIsAFatalErrorWithExitCodeTwo) {
  Sandbox box;
  box.SetEnv("TOLVENORPORT", "COM7");
  const std::string folder = box.path("station.ini");
  std::filesystem::create_directories(folder);
  RunResult r = box.Run({"-y", folder});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out, std::string(kBanner) + "Fatal Error: INI File is not a file: " + folder +
                       "\r\n\r\nMessage not stored in " + folder + "\r\n");
  EXPECT_FALSE(HasStamp(r.out)) << r.out;

  if (getuid() != 0) return;  // root reads every file
  const std::string secret = box.path("secret.ini");
  std::ofstream(secret) << "Firmforge=1\r\n";
  box.RunAs(65534, 65534);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  r = box.Run({"-y", secret});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out, std::string(kBanner) + "Fatal Error: Cannot open file: " + secret +
                       " (Permission denied)\r\n\r\nMessage not stored in " + secret + "\r\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
