#include "shell/RunReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"

namespace firmcaster {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runreportXXXXXX";
    dir_ = mkdtemp(tmpl);
    ConsoleLine = ConsoleLineState{};
    platform::SetConsole(&console_);
    runreport::Reset();
    unsetenv("TOLVENORREPORT");
  }
  void TearDown() override {
    runreport::Reset();
    unsetenv("TOLVENORREPORT");
    platform::SetConsole(nullptr);
    fs::remove_all(dir_);
  }
  // A run that asked for its report at path, with one unit and one transfer.
  void BeginRun(const std::string& path) {
    setenv("TOLVENORREPORT", path.c_str(), 1);
    runreport::Begin({"-y", "COM5"});
    runreport::SetJob("fieldUpdate");
    runreport::UnitAt(5).identified = false;
    runreport::SetTransferSubject("file 01:0103");
    runreport::AddTransfer(true, 11520, 1000, 115200);
  }
  // Only the report's own files are in the folder (no temporary file left behind).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  platform::ScriptedConsole console_;
};

TEST_F(RunReportTest, WrittenOnceWholeAndReplacesAnEarlierReport) {
  const std::string path = dir_ + "/run.json";
  std::ofstream(path) << "an earlier report";
  BeginRun(path);
  runreport::SetOutcome("partial", 3, "Complete: some units could not be updated");
  runreport::SetOutcome("success", 0);  // the first end holds
  ASSERT_TRUE(runreport::Write());
  const json report = json::parse(ReadText(path));
  EXPECT_EQ(report["schema"], 1);
  EXPECT_EQ(report["commandLine"], json({"-y", "COM5"}));
  EXPECT_EQ(report["result"]["outcome"], "partial");
  EXPECT_EQ(report["result"]["exitCode"], 3);
  EXPECT_EQ(report["result"]["message"], "Complete: some units could not be updated");
  const json& transfer = report["units"][0]["transfers"][0];
  EXPECT_EQ(transfer["bytesPerSecond"], 11520);
  EXPECT_DOUBLE_EQ(transfer["fractionOfLine"].get<double>(), 1.1);
  EXPECT_EQ(Names(), std::vector<std::string>{"run.json"});
  EXPECT_EQ(console_.out, "");
  // Once per run: a second write does not touch the file.
  std::ofstream(path) << "kept";
  EXPECT_TRUE(runreport::Write());
  EXPECT_EQ(ReadText(path), "kept");
}

TEST_F(RunReportTest, ParameterFileKeyWinsOverTheEnvironment) {
  const std::string fromEnv = dir_ + "/env.json";
  const std::string fromKey = dir_ + "/key.json";
  BeginRun(fromEnv);
  runreport::SetPathFromParameterFile("");  // an empty key leaves the environment's path
  runreport::SetPathFromParameterFile(fromKey);
  ASSERT_TRUE(runreport::Write());
  EXPECT_FALSE(fs::exists(fromEnv));
  EXPECT_TRUE(json::parse(ReadText(fromKey)).is_object());
}

TEST_F(RunReportTest, NoReportUnlessAsked) {
  runreport::Begin({"-i"});
  EXPECT_FALSE(runreport::Wanted());
  EXPECT_TRUE(runreport::Write());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(console_.out, "");
}

// A path that cannot take the report: nothing is written anywhere, a link's target stays as
// it was, and the console says so in one line.
TEST_F(RunReportTest, PathsThatCannotTakeTheReport) {
  const std::string target = dir_ + "/target.txt";
  std::ofstream(target) << "not to be touched";
  symlink(target.c_str(), (dir_ + "/link.json").c_str());
  symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling.json").c_str());
  fs::create_directory(dir_ + "/folder.json");
  fs::create_directory(dir_ + "/readonly");
  chmod((dir_ + "/readonly").c_str(), 0555);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir_ + "/link.json", "is a link"},
      {dir_ + "/dangling.json", "is a link"},
      {dir_ + "/folder.json", "is a folder"},
      {dir_ + "/missing/run.json", "No such file or directory"},
      {"/dev/null", "is not a file"},
  };
  for (const Case& c : cases) {
    runreport::Reset();
    console_.out.clear();
    ConsoleLine = ConsoleLineState{};
    BeginRun(c.path);
    EXPECT_FALSE(runreport::Write()) << c.path;
    FinishConsoleLine();
    EXPECT_EQ(console_.out, "Report not written: " + c.path + ": " + c.reason + "\r\n");
  }
  if (geteuid() != 0) {  // root writes into a read-only folder
    runreport::Reset();
    console_.out.clear();
    ConsoleLine = ConsoleLineState{};
    BeginRun(dir_ + "/readonly/run.json");
    EXPECT_FALSE(runreport::Write());
    FinishConsoleLine();
    EXPECT_EQ(console_.out,
              "Report not written: " + dir_ + "/readonly/run.json: Permission denied\r\n");
  }
  EXPECT_EQ(ReadText(target), "not to be touched");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling.json", "folder.json", "link.json",
                                               "readonly", "target.txt"}));
  EXPECT_TRUE(fs::is_empty(dir_ + "/folder.json"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/readonly"));
}

TEST_F(RunReportTest, AFullDiskLeavesTheEarlierReportAndNoTemporaryFile) {
  const std::string path = dir_ + "/run.json";
  std::ofstream(path) << "an earlier report";
  BeginRun(path);
  {
    quillsub_testing::FileSizeLimit limit(64);  // the report is longer
    EXPECT_FALSE(runreport::Write());
  }
  EXPECT_EQ(console_.out.rfind("Report not written: " + path + ": ", 0), 0u) << console_.out;
  EXPECT_EQ(ReadText(path), "an earlier report");
  EXPECT_EQ(Names(), std::vector<std::string>{"run.json"});
}

TEST_F(RunReportTest, TheFirstFailureOfAUnitHolds) {
  runreport::Begin({});
  runreport::SetResult(3, "updated");
  runreport::SetResult(3, "failed", "Tolvenor Unit: 3 still runs v6.05r02");
  runreport::SetResult(3, "updated");
  runreport::SetResult(7, "refused", "Tolvenor Unit 7 does not support remote update.");
  runreport::SetResult(7, "failed", "Unable to update Tolvenor Unit: 7");
  const json units = json::parse(runreport::Json())["units"];
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0]["result"], "failed");
  EXPECT_EQ(units[0]["reason"], "Tolvenor Unit: 3 still runs v6.05r02");
  EXPECT_EQ(units[1]["result"], "refused");
  EXPECT_EQ(units[1]["reason"], "Tolvenor Unit 7 does not support remote update.");
}

TEST_F(RunReportTest, TimesCarryTheirOffset) {
  runreport::Begin({});
  const json report = json::parse(runreport::Json());
  const std::string started = report["startedAt"];
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      started, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}"))
      << started;
  EXPECT_LE(report["startedAt"].get<std::string>().substr(0, 19),
            report["endedAt"].get<std::string>().substr(0, 19));
  // Not ended by any of the run's own ways out: a run-time report's fatal end.
  EXPECT_EQ(report["result"]["outcome"], "fatal");
  EXPECT_EQ(report["result"]["exitCode"], 1);
}

}  // namespace

}  // namespace firmcaster
