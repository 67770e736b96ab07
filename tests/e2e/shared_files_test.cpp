// Files that several runs share, or that a production host spoils: the parameter file (its
// temporaries, its lock, its owner and mode, a folder or link in the way), the run-log folder
// and the extracted logs. Judged by what the files hold afterwards and by the exit code and
// the lines a station's script reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::LeftBeside;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kStation = "Firmforge=1\r\nSerialNo=100777\r\nStation=3\r\n";
constexpr const char* kNoUnit = "Unable to connect to Tolvenor unit";

// The station's file as a run leaves it after storing the message.
std::string WithMessage(const std::string& message) {
  return std::string(kStation) + "Message=" + message + "\r\n";
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
Owner OwnerOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {0, 0, 0};
  return {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
}

// A production station whose run fails (no unit on its port), with its parameter file in
// a folder of its own.
struct Station {
  Station() {
    box.SetEnv("TOLVENORPORT", "COM7");  // no such port
    fs::create_directories(box.path("station"));
    std::ofstream(ini, std::ios::binary) << kStation;
  }
  RunResult Run() { return box.Run({"-y", ini}); }

  Sandbox box;
  const std::string ini = box.path("station/com7.ini");
};

// Each fault of the file or its folder: the run still ends as a failure the station can
// read (exit code 2), with the message stored where it can be, or the line saying it is
// not; nothing of the rewrite left beside the file.
TEST(SharedParameterFile, AFaultOfTheFileOrItsFolderEndsWithTwoAndTheMessageOrItsAbsence) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(Station&)> prepare;  // may leave ini changed
    std::string content;  // the file afterwards ("" where the file is not a file)
    bool stored;
    bool needsRoot = false;  // run as nobody: a plain user, on whom folder permissions bite
    bool startOnly = false;  // the content is the start of the file (a message naming a path)
  };
  const Case cases[] = {
      {"a folder left at the old temporary's name",
       [](Station& t) { fs::create_directories(t.ini + ".000"); }, WithMessage(kNoUnit),
       true},
      {"a folder at the lock file's name",
       [](Station& t) { fs::create_directories(t.ini + ".lck"); }, WithMessage(kNoUnit),
       true},
      {"a folder that takes no new file (the file itself writable)",
       [](Station& t) {
         t.box.RunAs(kNobody, kNobody);
         chmod(t.ini.c_str(), 0666);
         chmod(t.box.path("station").c_str(), 0555);
       },
       WithMessage(kNoUnit), true, true},
      {"a read-only file in a read-only folder",
       [](Station& t) {
         t.box.RunAs(kNobody, kNobody);
         chmod(t.ini.c_str(), 0444);
         chmod(t.box.path("station").c_str(), 0555);
       },
       kStation, false, true},
      {"a dangling link as the parameter file",
       [](Station& t) {
         fs::remove(t.ini);
         fs::create_symlink(t.box.path("station/nowhere.ini"), t.ini);
       },
       "", false},
      {"LogFiles taken by a plain file", [](Station& t) {
         std::ofstream(t.box.path("bin/LogFiles")) << "not a folder";
       },
       std::string(kStation) + "Message=Cannot create file: ", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) {
      std::cout << "skipped without root (a second user is needed): " << c.what << "\n";
      continue;
    }
    Station t;
    c.prepare(t);
    const RunResult r = t.Run();
    chmod(t.box.path("station").c_str(), 0777);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: ")) << r.out;
    EXPECT_EQ(Contains(r.out, "Message not stored in " + t.ini), !c.stored) << r.out;
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_symlink(t.ini));
      EXPECT_FALSE(fs::exists(t.box.path("station/nowhere.ini")));
    } else if (c.startOnly) {
      EXPECT_EQ(ReadWholeFile(t.ini).rfind(c.content, 0), 0u) << ReadWholeFile(t.ini);
    } else {
      EXPECT_EQ(ReadWholeFile(t.ini), c.content);
    }
    for (const std::string& left : LeftBeside(t.ini)) {
      EXPECT_TRUE(left == "com7.ini.000" || left == "com7.ini.lck") << "left behind: " << left;
    }
  }
}

// The station's own file stays the station's: owner, group and mode as they were, whether
// the run may give a new file away (root) or has to rewrite the file in place (a plain user
// writing a file of another owner's).
TEST(SharedParameterFile, TheFileKeepsItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "owners other than the running user need root";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool asNobody;
  };
  const Case cases[] = {
      {"root rewrites a station user's file", kNobody, 0640, false},
      {"a station user rewrites root's shared file", 0, 0666, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Station t;
    if (c.asNobody) t.box.RunAs(kNobody, kNobody);
    ASSERT_EQ(chown(t.ini.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(t.ini.c_str(), c.mode), 0);
    const Owner before = OwnerOf(t.ini);
    const RunResult r = t.Run();
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(ReadWholeFile(t.ini), WithMessage(kNoUnit));
    EXPECT_EQ(OwnerOf(t.ini), before);
    EXPECT_TRUE(LeftBeside(t.ini).empty());
  }
}

// Stations that share one parameter file: several runs storing their message at once never
// lose a line of it, never end as locked, and leave no temporary or lock beside it.
TEST(SharedParameterFile, RunsStoringTheirMessageAtOnceNeverLoseALine) {
  Station station;
  Sandbox& box = station.box;
  const std::string& ini = station.ini;
  constexpr int kRuns = 4;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::ofstream(ini, std::ios::binary) << kStation;
    std::vector<e2e::Process> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(box.Start({"-y", ini}));
    for (e2e::Process& p : runs) {
      p.CloseInput();
      const RunResult r = p.Wait();
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_FALSE(Contains(r.out, "INI File is locked")) << r.out;
      EXPECT_FALSE(Contains(r.out, "Message not stored")) << r.out;
    }
    ASSERT_EQ(ReadWholeFile(ini), WithMessage(kNoUnit));
    ASSERT_TRUE(LeftBeside(ini).empty());
  }
}

// A unit whose logs the -x runs copy; the same label on every port.
std::string LoggingUnit(bool failing) {
  std::string bus =
      "[unit]\ncard = 659\ncircuit = 3\nproduct = 4400\nsoftware = 6.08r01\nserial = 400321\n"
      "modbus = 7\nconfig_log = repeat 40 \"0123456789abcde\\n\"\ncrash_log = \"crash\"\n";
  if (failing) bus += "fault = flashfail on other times 1 value 256\n";
  return bus;
}
constexpr const char* kConfigLog = "ConfigurationLog_07 PX4400 TA3 400321.txt";

std::map<std::string, std::string> Extracted(const Sandbox& box) {
  std::map<std::string, std::string> files;
  const std::string folder = box.path("bin/TolvenorLogFiles");
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::directory_iterator(folder)) {
    files[e.path().filename().string()] = ReadWholeFile(e.path().string());
  }
  return files;
}

// Runs on a fresh installation make TolvenorLogFiles at once, and copy logs of the same
// label at once: none of them fails for it, and every log ends up whole.
TEST(SharedLogFiles, RunsAtOnceOnAFreshInstallationAllSucceed) {
  constexpr int kPorts = 4;
  Sandbox box;
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
  fs::create_directories(box.path("locks"));
  std::vector<std::unique_ptr<VirtualUnit>> units;
  for (int port = 1; port <= kPorts; ++port) {
    units.push_back(std::make_unique<VirtualUnit>(box, e2e::BusFromText(LoggingUnit(false)), port));
    std::string error;
    ASSERT_TRUE(units.back()->Start(&error)) << error;
  }
  std::vector<e2e::Process> runs;
  for (int port = 1; port <= kPorts; ++port) {
    runs.push_back(box.Start({"-x", "-y", "COM" + std::to_string(port)}));
  }
  for (e2e::Process& p : runs) {
    p.CloseInput();
    const RunResult r = p.Wait(90000);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "Unable to create")) << r.out;
    EXPECT_FALSE(Contains(r.out, "incomplete copy")) << r.out;
  }
  const std::map<std::string, std::string> files = Extracted(box);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(kConfigLog).size(), 16u * 40);
  EXPECT_EQ(files.at("CrashLog_07 PX4400 TA3 400321.txt"), "crash");
}

// A re-run that fails in the middle of a copy keeps the earlier complete log, with the
// failed copy beside it; a later run that completes replaces the log.
TEST(SharedLogFiles, AFailingReRunKeepsTheEarlierCompleteLog) {
  Sandbox box;
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  std::string whole;
  bool failed = false;
  for (const bool failing : {false, true, false}) {
    SCOPED_TRACE(failing ? "failing run" : "whole run");
    VirtualUnit unit(box, e2e::BusFromText(LoggingUnit(failing)));
    std::string error;
    ASSERT_TRUE(unit.Start(&error)) << error;
    const RunResult r = box.Run({"-x", "-y"}, "", 90000);
    EXPECT_EQ(r.exit_code, failing ? 1 : 0) << r.out;
    const std::map<std::string, std::string> files = Extracted(box);
    ASSERT_TRUE(files.count(kConfigLog)) << r.out;
    if (whole.empty()) whole = files.at(kConfigLog);
    EXPECT_EQ(files.at(kConfigLog), whole);
    std::vector<std::string> partials;
    for (const auto& [name, bytes] : files) {
      if (e2e::PartialOf(name) == kConfigLog) {
        partials.push_back(name);
        EXPECT_EQ(bytes, whole.substr(0, 256)) << name;
      }
    }
    if (failing) failed = true;
    EXPECT_EQ(partials.size(), failed ? 1u : 0u);
  }
}

}  // namespace
