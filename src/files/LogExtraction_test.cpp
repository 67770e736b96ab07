#include "files/LogExtraction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "units/Rpc.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using files_testing::Bytes;
using ::testing::HasSubstr;
using files_testing::Framed;
using files_testing::Text;

// A fault rule of the virtual unit.
sim::FaultRule Fault(sim::FaultKind kind, int command, int times = -1, int64_t value = -1) {
  return sim::FaultRule{kind, command, times, 1.0, value};
}

class LogExtractionTest : public files_testing::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    RunSettings.UnitId = 5;
    char folderTemplate[] = "/tmp/logextraction-XXXXXX";
    root = mkdtemp(folderTemplate);
    folder = root + "/TolvenorLogFiles";
    SetLogExtractionFolder(String(folder));
  }
  void TearDown() override {
    SetLogExtractionFolder(String());
    std::filesystem::remove_all(root);
    FilesTest::TearDown();
  }

  // The unit on the port (address 5) or a remote unit on its bus; the unit on the port
  // lists the remote units.
  sim::UnitConfig& AddUnit(uint8_t address) {
    if (address == 5) return unit;
    AddRemote(address);
    return remotes.back();
  }
  void AddRemote(uint8_t address) { remotes.push_back(units_testing::TestUnitConfig(address)); }
  // The unit answering at the address.
  sim::UnitConfig& At(uint8_t address) {
    if (address == 5) return unit;
    for (sim::UnitConfig& r : remotes) {
      if (r.Id() == address) return r;
    }
    ADD_FAILURE() << "no unit " << int{address};
    return unit;
  }
  void AddLog(uint8_t address, uint16_t file, const Bytes& data) {
    At(address).files.push_back(sim::FileSpec{1, file, sim::SimFile{data, {}}});
  }
  // Back to the unit on the port alone, with no files.
  void ClearBus() {
    unit = units_testing::TestUnitConfig(5);
    remotes.clear();
  }

  static Unit Target(uint8_t address) {
    Unit u;
    u.Mode = modeTolvenorSoftware;
    u.Address = address;
    return u;
  }

  bool Extract(uint8_t address) {
    Unit u = Target(address);
    return ExtractLogFilesFromUnit(u);
  }

  std::string Path(const std::string& kind, const std::string& label) const {
    return folder + "/" + kind + label + ".txt";
  }
  // The name this run's incomplete copy of a log goes under.
  static std::string Partial(const std::string& name) {
    return name + "." + std::to_string(getpid()) + ".partial";
  }
  // The local file's bytes, or "<none>".
  static std::string Local(const std::string& path) {
    if (!std::filesystem::exists(path)) return "<none>";
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The texts appear in the console output in this order.
  ::testing::AssertionResult InOrder(const std::vector<std::string>& texts) const {
    const std::string out = Out();
    size_t at = 0;
    for (const std::string& t : texts) {
      const size_t found = out.find(t, at);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "missing (in order): " << t << "\n" << out;
      }
      at = found + t.size();
    }
    return ::testing::AssertionSuccess();
  }

  std::string root;
  std::string folder;
};

const char* const kLabel = "05 PX1234 TA1 100234";

TEST_F(LogExtractionTest, ConfigurationLogLosesTrailingZerosOfEachBlock) {
  Bytes log = Text("abc");
  log.resize(128, 0);  // block 0 ends in zeros
  log.resize(256, 0);  // block 1 holds zeros only
  const Bytes tail = Text("def\r\n");
  log.insert(log.end(), tail.begin(), tail.end());
  log.resize(log.size() + 10, 0);  // the last block ends in zeros too
  AddLog(5, 0x0131, log);

  Extract(5);

  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "abcdef\r\n");
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), "<none>");
  EXPECT_EQ(Local(Path("DebugLog_", kLabel)), "<none>");
  EXPECT_TRUE(InOrder({"ExtractLogFilesFromUnit=5\r\n", "   Unit Type       : TA1 Transmitter\r\n",
                       "Checking for configuration log...\r\n", "Uploading file: 0131\r\n",
                       "Saving to \"" + Path("ConfigurationLog_", kLabel) + "\"\r\n",
                       "Bytes received = ", " baud\r\n", "Checking for crash log...\r\n",
                       "-- no crash log found\r\n", "Checking for debug logs...\r\n",
                       "-- no debug log found\r\n"}));
  // The remote file was closed after the copy (and only the file that was open).
  ASSERT_EQ(Sent(0x2C).size(), 1u);
  EXPECT_EQ(files_testing::Get16(Sent(0x2C)[0], 5), 0x0131u);
}

TEST_F(LogExtractionTest, CrashLogAndDebugLogsOneOfThemGone) {
  std::string crash;
  for (int i = 0; i < 40; ++i) crash += "fault " + std::to_string(i) + " at 0x0800ABCD\r\n";
  AddLog(5, 0x010F, Text(crash));
  std::string debug;
  for (int i = 0; i < 30; ++i) debug += "tick " + std::to_string(i) + "\r\n";
  AddLog(5, 0x0200, Text(debug));
  unit.debugLogs = {0x0200, 0x0201};

  Extract(5);

  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "<none>");
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), crash);
  EXPECT_EQ(Local(Path("DebugLog_", kLabel)), debug + "\r\n" + "\r\n");
  EXPECT_TRUE(
      InOrder({"-- no configuration log found\r\n", "Uploading file: 010F\r\n",
               "Checking for debug logs...\r\n", "Uploading files:  0200 0201\r\n",
               "Saving to \"" + Path("DebugLog_", kLabel) + "\"\r\n", "Uploading file=0200\r\n",
               "Uploading file=0201\r\n", "-- file not found\r\n"}));
  // The progress bar stands at 60 x 1 / 2 dots when the second log starts.
  EXPECT_EQ(Occurrences(std::string(30, '.')), 1);
  EXPECT_EQ(Occurrences(std::string(31, '.')), 0);
}

TEST_F(LogExtractionTest, TooManyDebugLogIdsReadsNone) {
  for (uint16_t id = 0x0200; id < 0x0200 + 33; ++id) {
    unit.debugLogs.push_back(id);
    AddLog(5, id, Text("log"));
  }
  Extract(5);
  EXPECT_TRUE(Shows("Too many file ids")) << Out();
  EXPECT_FALSE(Shows("Uploading files:"));
  EXPECT_EQ(Sent(0x26).size(), 2u);  // the configuration and crash logs only
  EXPECT_EQ(Local(Path("DebugLog_", kLabel)), "<none>");
}

TEST_F(LogExtractionTest, FlashDriveFailureEndsOnlyThatCopy) {
  Bytes config(600);
  for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>('A' + i % 26);
  AddLog(5, 0x0131, config);
  AddLog(5, 0x010F, Text("crash\r\n"));
  unit.faults = {Fault(sim::FaultKind::kFlashFail, sim::kOtherCommand, 1, 256)};

  Extract(5);

  // The copy up to the failure is kept, marked as incomplete.
  EXPECT_EQ(Local(Partial(Path("ConfigurationLog_", kLabel))),
            std::string(config.begin(), config.begin() + 256));
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "<none>");
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), "crash\r\n");
  EXPECT_TRUE(InOrder(
      {"Unit reported hardware failure, cannot read from flash drive. "
       "Address=$00000100",
       "ReadFileRemote failed\r\n", "Checking for crash log...\r\n", "Uploading file: 010F\r\n"}));
}

// A unit that stops answering in the middle of its configuration log: the copy so far is
// kept as incomplete, and the logs after it are reported as not read, never as absent.
TEST_F(LogExtractionTest, UnitThatStopsAnsweringLeavesIncompleteAndUnreadLogs) {
  const std::string config(600, 'c');
  AddLog(5, 0x0131, Text(config));
  AddLog(5, 0x010F, Text("crash"));
  unit.debugLogs = {0x0200};
  // The unit falls silent for good once a read-ahead request asks for offset 256.
  script = [this](fake::FakeLine&, const Bytes& p) {
    if (p.size() == 11 && p[1] == 'G' && p[2] == '0' && files_testing::Get32(p, 6) >= 256) {
      bus.Direct().Faults().SetRules(
          {Fault(sim::FaultKind::kSilence, sim::kAnyCommand, -1, 100000000)});
    }
    return false;
  };
  // An incomplete copy left under this run's name is replaced; the complete log of an
  // earlier run stays, beside the failed copy.
  std::filesystem::create_directories(folder);
  std::ofstream(Partial(Path("ConfigurationLog_", kLabel))) << "old";
  std::ofstream(Path("ConfigurationLog_", kLabel)) << "earlier whole log";

  EXPECT_FALSE(Extract(5));

  const std::string partial = Partial(Path("ConfigurationLog_", kLabel));
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "earlier whole log");
  EXPECT_EQ(Local(partial), config.substr(0, 256));
  EXPECT_TRUE(InOrder({"-- unable to read file 0131 to its end\r\n",
                       "-- incomplete copy kept as \"" + partial + "\"\r\n",
                       "Checking for crash log...\r\n",
                       "-- no answer when opening file 010F: not read\r\n",
                       "Checking for debug logs...\r\n",
                       "-- unable to get the list of debug logs: not read\r\n"}));
  EXPECT_FALSE(Shows("-- no crash log found"));
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), "<none>");
}

// A run that ends in the middle of a copy (the port gone, a signal) must not leave a short
// copy under the log's own name: the copy is written under the partial name and takes the
// log's name only when it is whole. An earlier run's file of the name stays until then.
TEST_F(LogExtractionTest, ACopyInProgressIsNeverUnderTheLogsName) {
  const std::string config(600, 'c');
  AddLog(5, 0x0131, Text(config));
  const std::string name = Path("ConfigurationLog_", kLabel);
  std::filesystem::create_directories(folder);
  std::ofstream(name) << "earlier run";
  bool looked = false;
  script = [&](fake::FakeLine&, const Bytes& p) {
    if (!looked && p.size() == 11 && p[1] == 'G' && p[2] == '0' &&
        files_testing::Get32(p, 6) >= 256) {
      looked = true;
      EXPECT_EQ(Local(name), "earlier run");
      EXPECT_TRUE(std::filesystem::exists(Partial(name)));
    }
    return false;
  };

  Extract(5);

  EXPECT_TRUE(looked);
  EXPECT_EQ(Local(name), config);
  EXPECT_EQ(Local(Partial(name)), "<none>");
}

// One log whose opening is never answered, and a unit that does not list its debug logs:
// both are reported, the other logs are copied.
TEST_F(LogExtractionTest, UnansweredOpenOrDebugLogListIsReportedNotTakenForAbsent) {
  AddLog(5, 0x0131, Text("config"));
  AddLog(5, 0x010F, Text("crash"));
  // Every attempt to open the first log (the configuration log) and the debug log list go
  // unanswered.
  unit.faults = {Fault(sim::FaultKind::kDrop, 0x26, 8), Fault(sim::FaultKind::kDrop, 0x34)};

  EXPECT_FALSE(Extract(5));

  EXPECT_TRUE(Shows("-- no answer when opening file 0131: not read\r\n")) << Out();
  EXPECT_FALSE(Shows("-- no configuration log found"));
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), "crash");
  EXPECT_TRUE(Shows("-- unable to get the list of debug logs: not read\r\n"));

  // The same unit answering everything: every log is read.
  unit.faults.clear();
  ClearOut();
  EXPECT_TRUE(Extract(5));
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "config");
}

// A debug log that cannot be read to its end marks the whole debug log file incomplete.
TEST_F(LogExtractionTest, IncompleteDebugLogMarksTheDebugLogFile) {
  AddLog(5, 0x0200, Text("first\r\n"));
  AddLog(5, 0x0201, Text(std::string(300, 'd')));
  unit.debugLogs = {0x0200, 0x0201};
  unit.faults = {Fault(sim::FaultKind::kFlashFail, sim::kOtherCommand, -1, 128)};

  EXPECT_FALSE(Extract(5));

  EXPECT_EQ(Local(Path("DebugLog_", kLabel)), "<none>");
  EXPECT_EQ(Local(Partial(Path("DebugLog_", kLabel))),
            "first\r\n\r\n" + std::string(128, 'd') + "\r\n");
  EXPECT_TRUE(Shows("-- unable to read file 0201 to its end\r\n")) << Out();
}

// Links planted under the names of the log files are removed, never written through.
TEST_F(LogExtractionTest, PlantedLinksAreReplacedNotFollowed) {
  AddLog(5, 0x0131, Text("config"));
  AddLog(5, 0x010F, Text("crash"));
  std::filesystem::create_directories(folder);
  const std::string victim = root + "/victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, Path("ConfigurationLog_", kLabel));
  std::filesystem::create_symlink(root + "/nowhere", Path("CrashLog_", kLabel));

  EXPECT_TRUE(Extract(5));

  EXPECT_EQ(Local(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(root + "/nowhere"));
  for (const char* kind : {"ConfigurationLog_", "CrashLog_"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(Path(kind, kLabel))) << kind;
  }
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "config");
  EXPECT_EQ(Local(Path("CrashLog_", kLabel)), "crash");
}

// A disk that takes no more (a file size limit here, so a write first comes up short, then
// fails): the failure is reported and the copy kept as incomplete.
TEST_F(LogExtractionTest, FailedWriteIsReportedAndTheCopyMarkedIncomplete) {
  std::string config;
  for (int i = 0; i < 600; ++i) config.push_back(static_cast<char>('a' + i % 26));
  AddLog(5, 0x0131, Text(config));
  std::filesystem::create_directories(folder);

  bool whole = true;
  {
    quillsub_testing::FileSizeLimit limit(200);
    whole = Extract(5);
  }

  EXPECT_FALSE(whole);
  const std::string partial = Partial(Path("ConfigurationLog_", kLabel));
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "<none>");
  EXPECT_EQ(Local(partial), config.substr(0, 200));
  EXPECT_TRUE(InOrder({"-- unable to write \"" + Path("ConfigurationLog_", kLabel) +
                           "\": File too large\r\n",
                       "-- incomplete copy kept as \"" + partial + "\"\r\n"}));
}

TEST_F(LogExtractionTest, LogsOnlyFromSoftware601) {
  for (int16_t version : {600, 601}) {
    ClearBus();
    requests.clear();
    std::filesystem::remove_all(folder);
    unit.softwareVersion = version;
    AddLog(5, 0x010F, Text("crash"));
    ClearOut();

    Extract(5);

    const bool logs = version >= 601;
    EXPECT_TRUE(Shows("   Software        : v6.0" + std::to_string(version % 10) + "r04\r\n"))
        << Out();
    EXPECT_EQ(Shows("Checking for configuration log..."), logs) << version;
    EXPECT_EQ(Sent(0x26).empty(), !logs) << version;
    EXPECT_EQ(std::filesystem::exists(folder), logs) << version;
  }
}

TEST_F(LogExtractionTest, UnitThatDoesNotAnswerIsLeftAlone) {
  Extract(7);
  EXPECT_TRUE(Shows("ExtractLogFilesFromUnit=7\r\n"));
  EXPECT_FALSE(Shows("Checking for"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(LogExtractionTest, SecondRunReplacesTheFiles) {
  AddFile(1, 0x0131, Text("a much longer first log\r\n"));
  AddFile(1, 0x0200, Text("first debug\r\n"));
  unit.debugLogs = {0x0200};
  Extract(5);
  ASSERT_EQ(Local(Path("ConfigurationLog_", kLabel)), "a much longer first log\r\n");

  AddFile(1, 0x0131, Text("second\r\n"));
  AddFile(1, 0x0200, Text("2nd\r\n"));
  Extract(5);
  EXPECT_EQ(Local(Path("ConfigurationLog_", kLabel)), "second\r\n");
  EXPECT_EQ(Local(Path("DebugLog_", kLabel)), "2nd\r\n\r\n");
}

TEST_F(LogExtractionTest, UncreatableFolderOrFileIsFatal) {
  AddLog(5, 0x0131, Text("log"));

  // A plain file stands where the folder should be.
  std::ofstream(root + "/blocker") << "x";
  SetLogExtractionFolder(String(root + "/blocker/TolvenorLogFiles"));
  EXPECT_EQ(FatalExitCode([this] { Extract(5); }), 1);
  EXPECT_THAT(Out(),
              HasSubstr("Fatal Error: Unable to create: " + root + "/blocker/TolvenorLogFiles\r\n"));

  // A folder stands where the log file should be.
  AfterFatalEnd();
  ClearOut();
  SetLogExtractionFolder(String(folder));
  std::filesystem::create_directories(Path("ConfigurationLog_", kLabel));
  EXPECT_EQ(FatalExitCode([this] { Extract(5); }), 1);
  EXPECT_THAT(Out(),
              HasSubstr("Fatal Error: Unable to create: " + Path("ConfigurationLog_", kLabel) +
                        "\r\n"));
}

// --- The listing job --------------------------------------------------------------------

class ListingTest : public LogExtractionTest {
 protected:
  // The connected unit at address 5 and the remote units, each with a crash log.
  void Build(uint16_t connectedCard, const std::vector<std::pair<uint8_t, uint16_t>>& onBus) {
    unit.cardNumber = connectedCard;
    unit.informationText = "Line 2 display";
    AddLog(5, 0x010F, Text("crash of 5"));
    for (const auto& [id, card] : onBus) {
      sim::UnitConfig& remote = AddUnit(id);
      remote.cardNumber = card;
      remote.informationText = "unit " + std::to_string(id);
      AddLog(id, 0x010F, Text("crash of " + std::to_string(id)));
    }
  }

  void Run() {
    RunSettings.DebugOn = false;  // the listing as the operator sees it
    Unit connected = Target(5);
    ASSERT_TRUE(ReadUnitInfo(connected));
    ReadExtendedInfo(connected);
    ReadAdvancedInfo(connected);
    ClearOut();
    requests.clear();
    ListUnitsAndExtractLogs(connected);
  }

  // From the heading to the empty line after the list (or to the end of the output).
  std::string Listing() const {
    const std::string out = Out();
    const size_t start = out.find("Tolvenor Unit(s) found:\r\n");
    if (start == std::string::npos) return "<none>";
    const size_t end = out.find("\r\n\r\n", start);
    return end == std::string::npos ? out.substr(start) : out.substr(start, end + 4 - start);
  }

  // The rates of the SetUnitBaudRate requests, in order.
  std::vector<uint32_t> RateChanges() const {
    std::vector<uint32_t> rates;
    for (const Bytes& r : Sent(0x30)) rates.push_back(files_testing::Get32(r, 4));
    return rates;
  }
  // The units whose logs were looked for: the addresses of the configuration log openings.
  std::vector<int> Extracted() const {
    std::vector<int> ids;
    for (const Bytes& r : Sent(0x26)) {
      if (files_testing::Get16(r, 5) == 0x0131) ids.push_back(r[0]);
    }
    return ids;
  }
};

TEST_F(ListingTest, ConnectedUnitTakesItsPlaceInAddressOrder) {
  struct Case {
    const char* name;
    uint16_t connectedCard;
    std::vector<std::pair<uint8_t, uint16_t>> remotes;
    std::string listing;
    std::vector<int> extracted;
  } cases[] = {
      {"display between its remote units",
       653,
       {{3, 648}, {9, 649}},
       "      3  unit 3\r\n      5  Line 2 display\r\n      9  unit 9\r\n",
       {3, 5, 9}},
      {"display after its remote units",
       653,
       {{1, 648}, {2, 648}},
       "      1  unit 1\r\n      2  unit 2\r\n      5  Line 2 display\r\n",
       {1, 2, 5}},
      {"test jigs are never listed",
       652,
       {{3, 648}, {7, 652}, {9, 649}},
       "      3  unit 3\r\n      9  unit 9\r\n",
       {3, 9}},
  };
  for (const Case& c : cases) {
    ClearBus();
    std::filesystem::remove_all(folder);
    Build(c.connectedCard, c.remotes);
    Run();
    EXPECT_EQ(Listing(), "Tolvenor Unit(s) found:\r\nAddress  Information\r\n" + c.listing + "\r\n")
        << c.name;
    EXPECT_EQ(Extracted(), c.extracted) << c.name;
    EXPECT_EQ(RateChanges(), (std::vector<uint32_t>{115200, 19200})) << c.name;
    for (int id : c.extracted) {
      Unit u = Target(static_cast<uint8_t>(id));
      ASSERT_TRUE(ReadUnitInfo(u));
      ReadAdvancedInfo(u);
      EXPECT_EQ(Local(folder + "/CrashLog_" + UnitLabel(u).str() + ".txt"),
                "crash of " + std::to_string(id))
          << c.name;
    }
  }
}

TEST_F(ListingTest, SilentRemoteUnitOrFailedListingEndsTheRunWithAnError) {
  Build(653, {{3, 648}, {9, 649}});
  At(9).faults = {Fault(sim::FaultKind::kSilence, sim::kAnyCommand, -1, 100000000)};
  // The connected unit goes back to its own speed before the run ends.
  EXPECT_EQ(FatalExitCode([this] { Run(); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Unit 9 is not answering"));
  EXPECT_EQ(RateChanges(), (std::vector<uint32_t>{115200, 19200}));
  EXPECT_EQ(line->settings.baud_rate, 19200);

  AfterFatalEnd();
  unit.faults = {Fault(sim::FaultKind::kDrop, 0x17)};  // no listing
  EXPECT_EQ(FatalExitCode([this] { Run(); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Unable to list the units on the bus\r\n"));
  EXPECT_TRUE(RateChanges().empty());
}

// A log that cannot be read ends the run with an error, after every unit was tried and the
// line set back to the unit's speed.
TEST_F(ListingTest, RunWithALogNotReadEndsWithAnError) {
  Build(653, {{3, 648}, {9, 649}});
  At(3).faults = {Fault(sim::FaultKind::kDrop, 0x34)};
  EXPECT_EQ(fatal_testing::FatalExitCode([this] { Run(); }), 1);
  EXPECT_EQ(Extracted(), (std::vector<int>{3, 5, 9}));
  EXPECT_EQ(RateChanges(), (std::vector<uint32_t>{115200, 19200}));
  const std::string out = Out();
  EXPECT_NE(out.find("Fatal Error: Not every log could be read"), std::string::npos) << out;
}

TEST_F(ListingTest, NothingWithoutRemoteUnitListOrBeforeSoftware600) {
  Build(653, {{3, 648}});
  unit.softwareVersion = 511;
  Unit old = Target(5);
  ASSERT_TRUE(ReadUnitInfo(old));
  requests.clear();
  ListUnitsAndExtractLogs(old);
  EXPECT_TRUE(requests.empty());
}

}  // namespace

}  // namespace firmcaster
