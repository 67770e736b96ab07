#include "shell/RunLogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Platform.h"

namespace firmcaster {

namespace {

// Sets the date only; the time of day keeps its defaults, which the name tests expect to be zero.
platform::LocalTime Day(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  return t;
}

TEST(RunLogFileTest, LogFileName) {
  platform::LocalTime t = Day(2026, 12, 13);
  t.hour = 22;
  t.minute = 37;
  t.second = 5;
  EXPECT_EQ(LogFileBaseName(t).str(), "2026-12-13 22-37-05.log");
}

TEST(RunLogFileTest, OldLogDateRules) {
  // In the "month ahead" case 5 - 11 = -6 becomes 250 as an 8-bit value, which is above the limit
  // of 2.
  struct Case {
    const char* name;
    platform::LocalTime now;
    bool old;
  } cases[] = {
      {"2026-02-28 10-00-00.log", Day(2026, 5, 22), true},    // 5 - 2 = 3
      {"2026-03-01 10-00-00.log", Day(2026, 5, 22), false},   // 5 - 3 = 2
      {"2026-05-01 10-00-00.log", Day(2026, 5, 22), false},   // same month
      {"2025-12-30 10-00-00.log", Day(2026, 2, 22), false},   // other year, before March
      {"2025-12-30 10-00-00.log", Day(2026, 3, 22), true},    // other year, March on
      {"2026-11-01 10-00-00.log", Day(2026, 5, 22), true},    // month ahead
      {"2026-04-30 10-00-00.log", Day(2026, 5, 22), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOldLogFile(c.name, c.now), c.old) << c.name;
  }
}

class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so the template must be a writable array.
    char tmpl[] = "/tmp/logcleanXXXXXX";
    dir_ = mkdtemp(tmpl);
    platform::SetConsole(&console_);
  }
  void TearDown() override {
    // console_ is a member of the fixture and is destroyed after this, so it is detached first.
    platform::SetConsole(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }

  std::string dir_;
  String failure_;
  platform::ScriptedConsole console_;
};

TEST_F(CleanUpTest, DeletesOldLogsFromThe22nd) {
  Touch("2026-02-28 10-00-00.log");
  Touch("2026-03-01 10-00-00.log");
  Touch(".2026-01-01 10-00-00.log");  // hidden
  // Does not match "20*.log", so the clean-up must not even consider it.
  Touch("notes.log");
  Touch("2026-01-02 10-00-00.log");
  chmod((dir_ + "/2026-01-02 10-00-00.log").c_str(), 0444);

  // One day before the limit nothing happens, although two logs are old enough.
  EXPECT_TRUE(CleanUpOldLogs(String(dir_), Day(2026, 5, 21), &failure_));
  EXPECT_TRUE(Exists("2026-02-28 10-00-00.log"));
  EXPECT_EQ(console_.out, "");

  EXPECT_TRUE(CleanUpOldLogs(String(dir_), Day(2026, 5, 22), &failure_));
  EXPECT_FALSE(Exists("2026-02-28 10-00-00.log"));
  EXPECT_FALSE(Exists("2026-01-02 10-00-00.log"));  // read-only, made writable
  EXPECT_TRUE(Exists("2026-03-01 10-00-00.log"));
  EXPECT_TRUE(Exists(".2026-01-01 10-00-00.log"));
  EXPECT_TRUE(Exists("notes.log"));
  EXPECT_FALSE(Exists("Cleanup.lck"));
  EXPECT_NE(console_.out.find("Deleting old log file: " + dir_ + "/2026-02-28 10-00-00.log"),
            std::string::npos);
}

// Only files named as run logs are ever deleted, however old they look.
TEST_F(CleanUpTest, DeletesOnlyNamesOfTheRunLogForm) {
  const struct {
    const char* name;
    bool runLog;
  } cases[] = {
      {"2026-01-02 10-00-00.log", true},
      {"2026-01-02 10-00-00 (2).log", true},
      {"2026-01-02 10-00-00 (12).log", true},
      {"2026-01-02 10-00-00 copy.log", false},
      {"2026-01-02 10-00-00 ().log", false},
      {"2026-01-02 10-00-00 (x).log", false},
      {"2026-01-notes.log", false},
      {"20xx-01-02 10-00-00.log", false},
      {"2026-01-02_10-00-00.log", false},
      {"2026.log", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRunLogName(c.name), c.runLog) << c.name;
    Touch(c.name);
  }
  EXPECT_TRUE(CleanUpOldLogs(String(dir_), Day(2026, 5, 22), &failure_));
  for (const auto& c : cases) EXPECT_EQ(Exists(c.name), !c.runLog) << c.name;
}

// A console that records a stop once the clean-up has announced its first deletion.
class StoppingConsole : public platform::ScriptedConsole {
 public:
  void Write(const char* data, size_t size) override {
    ScriptedConsole::Write(data, size);
    if (out.find("Deleting old log file: ") != std::string::npos) raise(SIGTERM);
  }
};

// A stop between two files ends the clean-up there: the lock is removed, the files after it
// stay, and the run ends as stopped.
TEST_F(CleanUpTest, AStopEndsTheCleanUpBetweenFiles) {
  Touch("2026-01-01 10-00-00.log");
  Touch("2026-01-02 10-00-00.log");
  Touch("2026-01-03 10-00-00.log");
  EXPECT_EXIT(
      {
        StoppingConsole console;
        platform::SetConsole(&console);
        platform::InstallSignalHandlers();
        String failure;
        CleanUpOldLogs(String(dir_), Day(2026, 5, 22), &failure);
        std::_Exit(99);  // not reached: the stop ends the run
      },
      testing::ExitedWithCode(1), "");
  EXPECT_FALSE(Exists("2026-01-01 10-00-00.log"));
  EXPECT_TRUE(Exists("2026-01-02 10-00-00.log"));
  EXPECT_TRUE(Exists("2026-01-03 10-00-00.log"));
  EXPECT_FALSE(Exists("Cleanup.lck"));
}

// The lock stays because this call did not create it, and the result is still true: a skipped
// clean-up must not stop the run.
TEST_F(CleanUpTest, LeftOverLockStopsTheCleanUp) {
  Touch("2026-02-28 10-00-00.log");
  Touch("Cleanup.lck");
  EXPECT_TRUE(CleanUpOldLogs(String(dir_), Day(2026, 5, 22), &failure_));
  EXPECT_TRUE(Exists("2026-02-28 10-00-00.log"));
  EXPECT_TRUE(Exists("Cleanup.lck"));
}

}  // namespace

namespace {

TEST_F(CleanUpTest, RunsInTheSameSecondGetTheirOwnLog) {
  platform::LocalTime t = Day(2026, 12, 13);
  t.hour = 8;
  String first = ClaimLogFileName(String(dir_), t);
  // The first call closed its file but left it in the folder, which is enough to take the name.
  String second = ClaimLogFileName(String(dir_), t);
  String third = ClaimLogFileName(String(dir_), t);
  EXPECT_EQ(first.str(), dir_ + "/2026-12-13 08-00-00.log");
  EXPECT_EQ(second.str(), dir_ + "/2026-12-13 08-00-00 (2).log");
  EXPECT_EQ(third.str(), dir_ + "/2026-12-13 08-00-00 (3).log");
  EXPECT_TRUE(Exists("2026-12-13 08-00-00 (3).log"));
}

TEST_F(CleanUpTest, ALinkUnderTheLogsNameIsNeverFollowed) {
  // A link planted under the name the run's log will get, pointing nowhere: the log takes
  // the next name and nothing is created where the link points.
  platform::LocalTime t = Day(2026, 12, 13);
  t.hour = 9;
  const std::string planted = dir_ + "/2026-12-13 09-00-00.log";
  // The name is taken although Exists would deny it, since that check follows the link to a
  // missing target.
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), planted.c_str()), 0);
  BufferedFile* file = nullptr;
  // Starts at -1 so that the 0 checked below must have come from the call.
  int error = -1;
  String name = ClaimLogFileName(String(dir_), t, &file, &error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(name.str(), dir_ + "/2026-12-13 09-00-00 (2).log");
  FilePutChar(file, 'x');
  EXPECT_TRUE(CloseBufferedFile(file));
  EXPECT_FALSE(Exists("elsewhere"));

  // A folder that takes no file: no name, and the reason.
  String none = ClaimLogFileName(String(dir_ + "/missing"), t, &file, &error);
  EXPECT_TRUE(none.empty());
  // Anything but EEXIST ends the search at the first name, so the folder's own error comes back.
  EXPECT_EQ(error, ENOENT);
}

}  // namespace

}  // namespace firmcaster
