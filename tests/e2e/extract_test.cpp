// Listing the units on the bus and extracting their logs (-x): the real program against the
// virtual unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;
using e2e::Contains;

RunResult Extract(Sandbox& box) {
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  return box.Run({"-x", "-y"}, "", 90000);
}

std::string LogFolder(const Sandbox& box) { return box.path("bin/TolvenorLogFiles"); }

// Every file in the log folder by name, with its bytes.
std::map<std::string, std::string> LogFilesOf(const Sandbox& box) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(LogFolder(box))) return files;
  for (const auto& e : std::filesystem::directory_iterator(LogFolder(box))) {
    // An incomplete copy carries the run's process ID: listed as "<name>.partial".
    const std::string name = e.path().filename().string();
    const std::string partial = e2e::PartialOf(name);
    files[partial.empty() ? name : partial + ".partial"] = ReadWholeFile(e.path().string());
  }
  return files;
}

std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The logs of sim/examples/da2-logs.bus as the program must save them.
const std::map<std::string, std::string> kDa2Logs = {
    {"ConfigurationLog_03 PX1234 TA1 100990.txt", "[transmitter]\r\ncapacity=3000\r\n"},
    {"DebugLog_03 PX1234 TA1 100990.txt", "zero tracking on\r\n\r\n"},
    // The display's configuration log has a block of zeros only in the middle and zero
    // padding at the end of its first and last blocks: none of them is saved.
    {"ConfigurationLog_05 PX2210 DA2 200117.txt",
     "[display]\r\nunits=kg\r\nremote=3,9\r\n[printer]\r\nbaud=9600\r\n"},
    {"CrashLog_05 PX2210 DA2 200117.txt",
     "Hard fault at 0x0801F3A0\r\nLR=0x0801F2E1 PC=0x0801F3A0\r\n"},
    // Two debug logs listed; the second is gone: CR LF after each.
    {"DebugLog_05 PX2210 DA2 200117.txt", Repeat("weigh cycle complete\r\n", 60) + "\r\n\r\n"},
    {"CrashLog_09 PX3001 RA1 300045.txt", "Watchdog reset\r\n"},
};

TEST(ExtractEndToEnd, DisplayWithTwoRemoteUnitsListsThemAndSavesTheirLogs) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-logs.bus"));
  START_UNIT(unit);

  RunResult r = Extract(box);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Tolvenor Unit(s) found:\r\n"
                       "Address  Information\r\n"
                       "      3  Infeed scale\r\n"
                       "      5  Packing line display\r\n"
                       "      9  \r\n"))
      << r.out;
  // Extracted in the listed order.
  const size_t at3 = r.out.find("Saving to \"" + LogFolder(box) + "/ConfigurationLog_03");
  const size_t at5 = r.out.find("Saving to \"" + LogFolder(box) + "/ConfigurationLog_05");
  const size_t at9 = r.out.find("Saving to \"" + LogFolder(box) + "/CrashLog_09");
  ASSERT_NE(at3, std::string::npos) << r.out;
  EXPECT_LT(at3, at5);
  EXPECT_LT(at5, at9);
  EXPECT_TRUE(Contains(r.out, "Checking for crash log...\r\n-- no crash log found\r\n"));
  EXPECT_TRUE(Contains(r.out, "Uploading files:  0200 0201\r\n"));
  EXPECT_EQ(LogFilesOf(box), kDa2Logs);
  // The debug trace went to the run log: the missing debug log and the transfer figures.
  const std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadWholeFile(logs[0]);
  EXPECT_TRUE(Contains(log, "-- file not found\r\n")) << log;
  EXPECT_TRUE(Contains(log, "Bytes received = ")) << log;
  // The bus is back at the speed the run found it at.
  EXPECT_EQ(unit.simulator().Status(0).listening.baud, 19200u);

  // A second run replaces the files instead of adding to them.
  RunResult again = Extract(box);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LogFilesOf(box), kDa2Logs);
}

TEST(ExtractEndToEnd, TestJigIsNotListed) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("da2-logs.bus");
  bus.unit.cardNumber = 652;  // a JA1 test jig with the same remote units
  bus.unit.mcuType = 0;
  bus.unit.informationText = "Jig 4";
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);

  RunResult r = Extract(box);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Address  Information\r\n"
                       "      3  Infeed scale\r\n"
                       "      9  \r\n\r\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Jig 4"));
  std::map<std::string, std::string> expected = kDa2Logs;
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->first.find("_05 ") != std::string::npos ? expected.erase(it) : std::next(it);
  }
  EXPECT_EQ(LogFilesOf(box), expected);
}

TEST(ExtractEndToEnd, RemoteUnitThatStopsAnsweringEndsTheRunWithAnError) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("da2-logs.bus");
  // The RA1 (ID 9) is still listed by the display but no longer answers.
  bus.remotes[1].faults.push_back({sim::FaultKind::kDrop, 0x10, -1, 1.0, -1});
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);

  RunResult r = Extract(box);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unit 9 is not answering\r\n")) << r.out;
  EXPECT_TRUE(LogFilesOf(box).empty());
  // The display is back at the speed it was found at.
  EXPECT_EQ(unit.simulator().Status(0).listening.baud, 19200u);
}

// Logs the units do not hand over: the display does not list its debug logs, the RA1 never
// answers the opening of its configuration log. Both are reported, never taken for absent
// logs; every other log is saved, and the run ends with an error.
TEST(ExtractEndToEnd, LogsThatCannotBeReadAreReportedAndFailTheRun) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("da2-logs.bus");
  bus.unit.faults.push_back({sim::FaultKind::kDrop, 0x34, -1, 1.0, -1});
  bus.remotes[1].faults.push_back({sim::FaultKind::kDrop, 0x26, 8, 1.0, -1});
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  // A link planted under a log's name is replaced, not written through.
  std::filesystem::create_directories(LogFolder(box));
  const std::string victim = box.path("victim");
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim,
                                  LogFolder(box) + "/ConfigurationLog_03 PX1234 TA1 100990.txt");

  RunResult r = Extract(box);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "-- unable to get the list of debug logs: not read\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "-- no answer when opening file 0131: not read\r\n"));
  EXPECT_FALSE(Contains(r.out, "-- no configuration log found"));
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Not every log could be read\r\n"));
  std::map<std::string, std::string> expected = kDa2Logs;
  expected.erase("DebugLog_05 PX2210 DA2 200117.txt");
  EXPECT_EQ(LogFilesOf(box), expected);
  EXPECT_EQ(ReadWholeFile(victim), "keep");
  // The bus is back at the speed the run found it at.
  EXPECT_EQ(unit.simulator().Status(0).listening.baud, 19200u);
}

TEST(ExtractEndToEnd, SingleUnits) {
  struct Case {
    const char* name;
    const char* bus;
    std::vector<const char*> shows;
    std::map<std::string, std::string> files;
    int exitCode = 0;
  } cases[] = {
      {"a unit with only a crash log",
       "[unit]\ncard = 659\ncircuit = 3\nproduct = 4400\nsoftware = 6.08r01\nserial = 400321\n"
       "modbus = 7\ncrash_log = \"stack overflow\\r\\n\" zeros 100\n",
       {"-- no configuration log found\r\n", "Uploading file: 010F\r\n",
        "-- no debug log found\r\n"},
       {{"CrashLog_07 PX4400 TA3 400321.txt", "stack overflow\r\n"}}},
      {"software 6.00 is reported and keeps its logs",
       "[unit]\ncard = 648\ncircuit = 6\nproduct = 1234\nsoftware = 6.00r00\nserial = 100234\n"
       "modbus = 5\nconfig_log = \"kept\"\ncrash_log = \"kept\"\n",
       {"   Software        : v6.00r00\r\n", "   Serial No       : 100234\r\n"},
       {}},
      // The copy up to the failure is kept as incomplete, and the run fails.
      {"a flash-drive failure during a read ends that copy only",
       "[unit]\ncard = 648\ncircuit = 6\nproduct = 1234\nsoftware = 6.11r04\nserial = 100234\n"
       "modbus = 5\nconfig_log = repeat 40 \"0123456789abcde\\n\"\ncrash_log = \"after\"\n"
       "fault = flashfail on other times 1 value 256\n",
       {"Unit reported hardware failure, cannot read from flash drive. Address=$00000100\r\n",
        "-- unable to read file 0131 to its end\r\n",
        "Checking for crash log...\r\nUploading file: 010F\r\n",
        "Fatal Error: Not every log could be read\r\n"},
       {{"ConfigurationLog_05 PX1234 TA1 100234.txt.partial", Repeat("0123456789abcde\n", 16)},
        {"CrashLog_05 PX1234 TA1 100234.txt", "after"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    VirtualUnit unit(box, e2e::BusFromText(c.bus));
    START_UNIT(unit);
    RunResult r = Extract(box);
    EXPECT_EQ(r.exit_code, c.exitCode) << r.out;
    for (const char* text : c.shows) EXPECT_TRUE(Contains(r.out, text)) << text << "\n" << r.out;
    EXPECT_EQ(LogFilesOf(box), c.files);
  }
}

}  // namespace
