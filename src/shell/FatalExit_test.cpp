#include "shell/FatalExit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using quillsub_testing::FileSizeLimit;

using fatal_testing::FatalExitCode;

// Kept at file scope because PortCloserFn is a bare function pointer and cannot carry a fixture
// object.
int ports_closed = 0;
void CountPortClose() { ++ports_closed; }

class FatalExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fatalexitXXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
    RunSettings = RunSettingsRecord{};
    ConsoleLine = ConsoleLineState{};
    RunLog = RunLogState{};
    OutputGates = SinkGates{};
    platform::SetConsole(&console_);
    ports_closed = 0;
    SetPortCloser(CountPortClose);
  }
  void TearDown() override {
    SetPortCloser(nullptr);
    // A test that stops early can leave its log open; it is closed before the state holding the
    // pointer is overwritten.
    if (RunLog.file != nullptr) CloseBufferedFile(RunLog.file);
    RunLog = RunLogState{};
    RunSettings = RunSettingsRecord{};
    platform::SetConsole(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void OpenLog() {
    RunLog.file = CreateBufferedFile((dir_ + "/run.log").c_str());
    // On failure this returns from the helper alone; the calling test goes on, with the log not
    // marked open.
    ASSERT_NE(RunLog.file, nullptr);
    RunLog.open = true;
  }
  std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  // The one scripted key answers the closing prompt and appears in the output, hence "continuek"
  // in the first test.
  platform::ScriptedConsole console_{"k"};
};

TEST_F(FatalExitTest, WithoutAParameterFileTheRunEndsWithOneAfterTheClosingPrompt) {
  OpenLog();
  EXPECT_EQ(FatalExitCode([] { FatalError("Unable to connect to Tolvenor unit"); }), 1);
  EXPECT_EQ(console_.out,
            "Fatal Error: Unable to connect to Tolvenor unit\r\nPress Enter key to continuek\r\n");
  EXPECT_EQ(ports_closed, 1);
  EXPECT_FALSE(RunLog.open);
  EXPECT_NE(Text(dir_ + "/run.log").find("Fatal Error: Unable to connect to Tolvenor unit\r\n"),
            std::string::npos);
}

// The caller reads its file and the exit code: a failure of the file itself is a failure
// like any other (exit code 2), said to be not stored there.
TEST_F(FatalExitTest, AFailureOfTheParameterFileItselfEndsWithTwoAndStoresNothing) {
  OpenLog();
  const std::string ini = dir_ + "/station.ini";
  std::ofstream(ini, std::ios::binary) << "SerialNo=1\r\n";
  RunSettings.ParameterFileName = String(ini);
  EXPECT_EQ(FatalExitCode([&] { FatalErrorNotStored(String("INI File is locked: ") + String(ini)); }), 2);
  EXPECT_EQ(console_.out, "Fatal Error: INI File is locked: " + ini +
                              "\r\n\r\nMessage not stored in " + ini +
                              "\r\nPress Enter key to continuek\r\n");
  EXPECT_EQ(ports_closed, 1);
  EXPECT_FALSE(RunLog.open);
  EXPECT_NE(Text(dir_ + "/run.log").find("Fatal Error: INI File is locked: "), std::string::npos);
  EXPECT_EQ(Text(ini), "SerialNo=1\r\n");
}

TEST_F(FatalExitTest, WithAParameterFileTheMessageIsStoredAndTheRunEndsWithTwo) {
  const std::string ini = dir_ + "/station.ini";
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\n";
  RunSettings.ParameterFileName = String(ini);
  RunSettings.ManufacturingMode = true;  // no closing prompt
  EXPECT_EQ(FatalExitCode([] { FatalError("Cannot update this unit (blank mcu)"); }), 2);
  EXPECT_EQ(Text(ini), "Firmforge=1\r\nMessage=Cannot update this unit (blank mcu)\r\n");
  EXPECT_EQ(console_.out, "Fatal Error: Cannot update this unit (blank mcu)");
}

// A run that completed with some units not updated ends with exit code 3, with or without
// a parameter file; the file then holds the result line under "Message".
TEST_F(FatalExitTest, APartialResultEndsWithThreeAndIsStoredInTheParameterFile) {
  OpenLog();
  ArmStopHandler();
  EXPECT_EQ(FatalExitCode([] { EndRunPartial(String("Complete: some units could not be updated")); }),
            3);
  EXPECT_FALSE(StopHandlerArmed());
  EXPECT_EQ(ports_closed, 1);
  EXPECT_FALSE(RunLog.open);
  EXPECT_EQ(console_.out, "Press Enter key to continuek\r\n");

  console_.out.clear();
  ConsoleLine = ConsoleLineState{};
  const std::string ini = dir_ + "/station.ini";
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\n";
  RunSettings.ParameterFileName = String(ini);
  RunSettings.ManufacturingMode = true;  // no closing prompt
  EXPECT_EQ(FatalExitCode([] { EndRunPartial(String("Complete: some units could not be updated")); }),
            3);
  EXPECT_EQ(Text(ini), "Firmforge=1\r\nMessage=Complete: some units could not be updated\r\n");
  EXPECT_EQ(console_.out, "");
}

TEST_F(FatalExitTest, AMessageThatCannotBeStoredIsReportedAsNotStored) {
  const std::string ini = dir_ + "/station.ini";
  const std::string original = "Big=" + std::string(9000, 'v') + "\r\n";
  std::ofstream(ini, std::ios::binary) << original;
  RunSettings.ParameterFileName = String(ini);
  RunSettings.YesToPrompts = true;
  {
    // The original has 9006 bytes, so its copy cannot fit in 4096 and WriteParameter returns
    // false. The exit code is still 2, since it depends on a file being named and not on the
    // storing.
    FileSizeLimit full(4096);
    EXPECT_EQ(FatalExitCode([] { FatalError("boom"); }), 2);
  }
  EXPECT_EQ(Text(ini), original);
  EXPECT_FALSE(std::filesystem::exists(ini + ".000"));
  EXPECT_NE(console_.out.find("Message not stored in " + ini), std::string::npos)
      << console_.out;
}

TEST_F(FatalExitTest, ARunLogThatCannotBeWrittenIsReported) {
  OpenLog();
  const std::string line(10000, 'l');
  {
    FileSizeLimit full(4096);
    WriteText(LogSink(), line.c_str());
    EXPECT_FALSE(EndRunLogReported());
  }
  EXPECT_FALSE(RunLog.open);
  EXPECT_EQ(RunLog.file, nullptr);
  EXPECT_NE(console_.out.find("The log file could not be written completely"),
            std::string::npos)
      << console_.out;

  // A log written in full ends without a word.
  console_.out.clear();
  OpenLog();
  WriteText(LogSink(), "fine\r");
  EXPECT_TRUE(EndRunLogReported());
  EXPECT_EQ(console_.out, "");
}

// A failure while a step that must not be cut short is under way says what it leaves, on
// the console and in the log, after its message; once the step is through, nothing more.
TEST_F(FatalExitTest, AFailureNoteFollowsTheMessageWhileItIsSet) {
  OpenLog();
  SetFailureNote("The unit may be damaged");
  EXPECT_EQ(FatalExitCode([] { FatalError("Unable to write new software"); }), 1);
  SetFailureNote(nullptr);
  EXPECT_EQ(console_.out,
            "Fatal Error: Unable to write new software\r\nThe unit may be damaged\r\n"
            "Press Enter key to continuek\r\n");
  const std::string log = Text(dir_ + "/run.log");
  const size_t message = log.find("Fatal Error: Unable to write new software\r\n");
  ASSERT_NE(message, std::string::npos) << log;
  EXPECT_NE(log.find("The unit may be damaged\r\n", message), std::string::npos) << log;

  console_.out.clear();
  ConsoleLine = ConsoleLineState{};
  RunSettings.YesToPrompts = true;
  EXPECT_EQ(FatalExitCode([] { FatalError("Unable to write new software"); }), 1);
  EXPECT_EQ(console_.out, "Fatal Error: Unable to write new software");
}

// The process exit itself: the fatal handler ends the process, and the exit-time handler
// prints "-- stopped" while armed.
TEST_F(FatalExitTest, AFatalErrorDuringAJobEndsTheProcessWithStopped) {
  // The threadsafe style starts the test program anew for the child, so it does not inherit state
  // from tests run earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's stderr, so the console is sent there. FatalError ends its line
  // and StopHandler begins with another line end, which gives the empty line in the pattern.
  EXPECT_EXIT(
      {
        static quillsub_testing::StderrConsole to_stderr;
        platform::SetConsole(&to_stderr);
        RunSettings.YesToPrompts = true;
        RegisterExitHandler();
        ArmStopHandler();
        FatalError("boom");
      },
      ::testing::ExitedWithCode(1), "^Fatal Error: boom\r\n\r\n-- stopped\r\n$");
}

}  // namespace

}  // namespace firmcaster
