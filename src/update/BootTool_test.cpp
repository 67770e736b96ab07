// The boot tool seen from the program: where it is looked for, the arguments it is started
// with, its exit code passed on, and the programmer file it writes (read, checked, deleted).
// The tool itself is a scripted child process.
#include "update/BootTool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using update_testing::UpdateTest;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BootToolTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    folder = std::filesystem::temp_directory_path() / ("boottool-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "tmp");
    platform::SetChildProcesses(&children);
    unsetenv("TOLVENORPATH");
    setenv("TEMP", (folder / "tmp").c_str(), 1);
  }
  void TearDown() override {
    platform::SetChildProcesses(nullptr);
    unsetenv("TOLVENORPATH");
    unsetenv("TEMP");
    RunSettings.ParameterFileName = String();
    std::filesystem::remove_all(folder);
    UpdateTest::TearDown();
  }

  void Station(const std::string& lines) {
    const std::string ini = (folder / "station.ini").string();
    std::ofstream(ini, std::ios::binary) << lines;
    RunSettings.ParameterFileName = String(ini);
  }
  std::string MakeTool(const std::string& relative) {
    const std::filesystem::path path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "tool";
    return path.string();
  }

  std::filesystem::path folder;
  platform::ScriptedChildProcesses children;
};

TEST_F(BootToolTest, ArgumentsFollowTheRunSettings) {
  const struct {
    bool debug, detailed, silence;
    std::vector<std::string> options;
  } cases[] = {
      {false, false, false, {"-y"}},
      {true, false, false, {"-d", "-y"}},
      {true, true, false, {"-dd", "-y"}},  // -dd, never -d beside it
      {false, false, true, {"-y", "-s"}},
  };
  for (const auto& c : cases) {
    RunSettings.DebugOn = c.debug;
    RunSettings.DetailedDebug = c.detailed;
    RunSettings.Silence = c.silence;
    std::vector<std::string> expected = {"/opt/x y/Loadsmith", "-g /t/F.tmp;mcu=4", "COM3"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(BootToolArguments("/opt/x y/Loadsmith", {"-g /t/F.tmp;mcu=4", "COM3"}), expected);
    std::string line = "\"/opt/x y/Loadsmith\" \"-g /t/F.tmp;mcu=4\" COM3";
    for (const std::string& option : c.options) line += " " + option;
    EXPECT_EQ(BootToolCommandLine("/opt/x y/Loadsmith", {"-g /t/F.tmp;mcu=4", "COM3"}), line);
  }
  // At most 20 arguments reach the tool.
  const std::vector<std::string> many(30, "a");
  EXPECT_EQ(BootToolArguments("tool", many).size(), kMaxBootToolArguments);
}

TEST_F(BootToolTest, ExitCodeIsPassedOnAndAToolThatCannotStartEndsTheRun) {
  RunBootTool("/bin/tool", {"COM1", "-l", "-s"});
  ASSERT_EQ(children.runs.size(), 1u);
  EXPECT_EQ(children.runs[0], (std::vector<std::string>{"/bin/tool", "COM1", "-l", "-s", "-d", "-y"}));
  EXPECT_TRUE(Shows("-- execute \"/bin/tool\" COM1 -l -s -d -y\r\n")) << Out();

  children.exitCode = 3;
  EXPECT_EQ(FatalExitCode([] { RunBootTool("/bin/tool", {}); }), 3);
  EXPECT_TRUE(Shows("Loadsmith returned an error: 3\r\n")) << Out();

  children.startable = false;
  EXPECT_EQ(FatalExitCode([] { RunBootTool("/bin/tool", {}); }), 1);
  EXPECT_TRUE(Shows("Fatal Error: FAILURE - cannot run Loadsmith: /bin/tool\r\n")) << Out();

  // A path the tool could not be started by is not tried.
  children.startable = true;
  children.runs.clear();
  const std::string longPath = "/" + std::string(kMaxBootToolPathLength, 'p');
  EXPECT_EQ(FatalExitCode([&] { RunBootTool(longPath, {}); }), 1);
  EXPECT_TRUE(children.runs.empty());
}

TEST_F(BootToolTest, WhereTheToolIsLookedFor) {
  // LoadsmithEXE is taken as it is, there or not.
  Station("LoadsmithEXE=/no/such/tool\r\nTolvenorHomeDir=" + (folder / "home").string() + "\r\n");
  EXPECT_EQ(FindBootTool(), "/no/such/tool");

  Station("TolvenorHomeDir=" + (folder / "home").string() + "\r\n");
  EXPECT_EQ(FatalExitCode([] { FindBootTool(); }), 2);
  EXPECT_TRUE(Shows("Cannot find Loadsmith in " + (folder / "home/bin").string())) << Out();
  // The folder as given, "/bin" after it, also after a folder that ends in a separator.
  Station("TolvenorHomeDir=" + (folder / "home").string() + "/\r\n");
  EXPECT_EQ(FatalExitCode([] { FindBootTool(); }), 2);
  EXPECT_TRUE(Shows("Cannot find Loadsmith in " + (folder / "home").string() + "//bin\r\n"))
      << Out();
  Station("TolvenorHomeDir=" + (folder / "home").string() + "\r\n");
  const std::string windowsName = MakeTool("home/bin/Loadsmith.exe");
  EXPECT_EQ(FindBootTool(), windowsName);
  const std::string linuxName = MakeTool("home/bin/Loadsmith");
  EXPECT_EQ(FindBootTool(), linuxName);

  // TOLVENORPATH wins over TolvenorHomeDir.
  setenv("TOLVENORPATH", (folder / "install").c_str(), 1);
  EXPECT_EQ(FatalExitCode([] { FindBootTool(); }), 2);
  EXPECT_TRUE(Shows("Cannot find Loadsmith in " + (folder / "install/bin").string())) << Out();
}

TEST_F(BootToolTest, TemporaryFileNameCarriesTheProcessId) {
  const std::string pid = std::to_string(getpid());
  const struct {
    const char* temp;
    const char* folder;
  } cases[] = {{"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"C:", "C:"},
               {"C:\\Temp\\", "C:\\Temp\\"}};
  for (const auto& c : cases) {
    setenv("TEMP", c.temp, 1);
    const std::string name = BootToolTemporaryName();
    EXPECT_EQ(name.rfind(std::string(c.folder) + "Firmcatser", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - pid.size() - 5), "-" + pid + ".tmp") << name;
    EXPECT_EQ(name.size(), std::string(c.folder).size() + 10 + 8 + 1 + pid.size() + 4) << name;
  }
  unsetenv("TEMP");
  EXPECT_EQ(BootToolTemporaryName().rfind(platform::TemporaryFolder() + "/Firmcatser", 0), 0u);

  // The tool splits its -g argument at ';' and ',': such a TEMP gives way to the system's
  // folder, and a system folder with one ends the run.
  for (const char* temp : {"/var/tmp/a;b", "/var/tmp/a,b=c"}) {
    setenv("TEMP", temp, 1);
    EXPECT_EQ(BootToolTemporaryName().rfind(platform::TemporaryFolder() + "/Firmcatser", 0), 0u)
        << temp;
  }
  setenv("TMPDIR", "/var/tmp/x;y", 1);
  EXPECT_EQ(FatalExitCode([] { BootToolTemporaryName(); }), 1);
  EXPECT_TRUE(Shows("Fatal Error: The temporary folder /var/tmp/x;y holds ';' or ',', which "
                    "Loadsmith cannot take in a file name"))
      << Out();
  unsetenv("TMPDIR");
}

// The tool is asked for a programmer with the unit's description; its file is read and
// deleted. A file that cannot be read, is empty or fills the buffer is never handed on.
TEST_F(BootToolTest, ProgrammerFileIsReadCheckedAndDeleted) {
  Station("LoadsmithEXE=/opt/Loadsmith\r\n");
  record.McuType = 4;
  record.BootLoaderVersion = 3;
  record.BootFlags = 0x82;
  record.UnitFlags = 0x01;
  record.CardNumber = 648;
  record.BufferSize = 8192;
  std::string written;  // what the tool writes into the file it was named
  std::string file;
  children.action = [&](const std::vector<std::string>& arguments) {
    const std::string& request = arguments[1];
    file = request.substr(2, request.find(';') - 2);
    if (written == "<delete>") {
      std::filesystem::remove(file);
    } else {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << written;
    }
    return 0;
  };

  uint8_t buffer[16] = {};
  written = "PROGRAMMER";
  EXPECT_EQ(FetchProgrammerFromBootTool(record, buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "PROGRAMMER");
  ASSERT_EQ(children.runs.size(), 1u);
  EXPECT_EQ(children.runs[0][1], "-g" + file +
                                     ";mcu=4,bootversion=3,bootflags=82,unitflags=01,"
                                     "cardnumber=0288,buffersize=8192");
  EXPECT_FALSE(std::filesystem::exists(file));

  const struct {
    std::string contents;
    const char* message;
  } failures[] = {
      {"<delete>", "Fatal Error: Cannot read the flash programmer from Loadsmith: "},
      {"", "Fatal Error: Loadsmith wrote no flash programmer: "},
      {std::string(16, 'x'), "Fatal Error: The flash programmer from Loadsmith is too large: "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    written = f.contents;
    ClearOut();
    EXPECT_EQ(FatalExitCode([&] { FetchProgrammerFromBootTool(record, buffer, sizeof buffer); }), 2);
    EXPECT_TRUE(Shows(f.message + file)) << Out();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
}

// The temporary file goes on every way out: the tool failing or not starting, and whatever
// the tool left under its name, which is read only when it is a plain file: a FIFO is not
// opened (nothing would write it), a link not followed.
TEST_F(BootToolTest, TheTemporaryFileGoesOnEveryWayOut) {
  Station("LoadsmithEXE=/opt/Loadsmith\r\n");
  std::filesystem::create_directories(folder / "elsewhere");
  const std::string secret = (folder / "elsewhere/secret").string();
  std::ofstream(secret) << "NOT A PROGRAMMER";
  std::string leave;
  children.action = [&](const std::vector<std::string>& arguments) {
    const std::string& request = arguments[1];
    const std::string file = request.substr(2, request.find(';') - 2);
    if (leave == "fifo" || leave == "link") std::filesystem::remove(file);
    if (leave == "fifo") mkfifo(file.c_str(), 0600);
    if (leave == "link") std::filesystem::create_symlink(secret, file);
    return leave == "fails" ? 5 : 0;
  };
  const struct {
    const char* leave;
    bool startable;
    int exitCode;
    const char* message;
  } cases[] = {
      {"fails", true, 5, "Loadsmith returned an error: 5\r\n"},
      {"", false, 2, "Fatal Error: FAILURE - cannot run Loadsmith: /opt/Loadsmith\r\n"},
      {"fifo", true, 2, "Fatal Error: Cannot read the flash programmer from Loadsmith: "},
      {"link", true, 2, "Fatal Error: Cannot read the flash programmer from Loadsmith: "},
  };
  uint8_t buffer[64];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    leave = c.leave;
    children.startable = c.startable;
    ClearOut();
    EXPECT_EQ(FatalExitCode([&] { FetchProgrammerFromBootTool(record, buffer, sizeof buffer); }),
              c.exitCode);
    EXPECT_TRUE(Shows(c.message)) << Out();
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
  }
  EXPECT_EQ(ReadWholeFile(secret), "NOT A PROGRAMMER");
}

// A name planted in the temporary folder is never used: the file is made new.
TEST_F(BootToolTest, APlantedTemporaryFileEndsTheRunUntouched) {
  Station("LoadsmithEXE=/opt/Loadsmith\r\n");
  const std::string planted = BootToolTemporaryName();  // the virtual clock stands still
  std::filesystem::create_symlink(folder / "target", planted);
  uint8_t buffer[16];
  EXPECT_EQ(FatalExitCode([&] { FetchProgrammerFromBootTool(record, buffer, sizeof buffer); }), 2);
  EXPECT_TRUE(Shows("Fatal Error: Cannot create " + planted)) << Out();
  EXPECT_TRUE(children.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "target"));
}

}  // namespace

}  // namespace firmcaster
