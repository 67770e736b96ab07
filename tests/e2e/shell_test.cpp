// The program's start, exits and run log, seen from outside.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/Harness.h"

namespace {

using e2e::ReadWholeFile;
using e2e::Sandbox;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ShellEndToEnd, BadOptionPrintsUsageAndExitsWithOne) {
  Sandbox box;
  e2e::RunResult r = box.Run({"-q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("Firmcaster 6.11r04\r\nUsage: Firmcaster [options] [Filename] [[COM]<port>]\r\n", 0), 0u)
      << r.out;
  EXPECT_TRUE(Contains(r.out, "default setting for auto-search are 19200 baud, even parity.\r\n"
                              "Fatal Error: Incorrect arguments\r\n"
                              "Press Enter key to continue"));
  EXPECT_FALSE(Contains(r.out, "-- stopped"));
  EXPECT_FALSE(std::filesystem::exists(box.LogFolder()));
}

TEST(ShellEndToEnd, FatalErrorWithParameterFileStoresMessageAndExitsWithTwo) {
  Sandbox box;
  std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\nSerialNo=42\r\n";
  e2e::RunResult r = box.Run({ini});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.out, "Fatal Error: "));
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));  // manufacturing mode
  EXPECT_TRUE(Contains(r.out, "-- stopped"));
  std::string stored = ReadWholeFile(ini);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stored, m, std::regex("Message=([^\r]+)\r\n")));
  EXPECT_TRUE(Contains(r.out, "Fatal Error: " + m[1].str() + "\r\n"));
  EXPECT_EQ(stored.rfind("Firmforge=1\r\nSerialNo=42\r\n", 0), 0u);
}

TEST(ShellEndToEnd, YesSkipsTheClosingPromptAndTheRunIsLogged) {
  Sandbox box;
  box.SetEnv("COMPUTERNAME", "BENCH7");
  box.SetEnv("USERNAME", "tech");
  e2e::RunResult r = box.Run({"-y", "-s"});
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  std::string name = logs[0].substr(logs[0].rfind('/') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(20\d\d-\d\d-\d\d \d\d-\d\d-\d\d\.log)"))) << name;
  EXPECT_TRUE(Contains(r.out, "   LogFile         : ")) << r.out;
  std::string log = ReadWholeFile(logs[0]);
  EXPECT_EQ(log.rfind(box.path("bin/firmcaster") + " -y -s \r\n", 0), 0u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\n\\d{6}: COMPUTERNAME=BENCH7\r\n\\d{6}: USERNAME=tech\r\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d{6}: Fatal Error: [^\r]+\r\n\\d{6}: \r\n$"))) << log;
}

TEST(ShellEndToEnd, LongLogFileNameIsSplitOnTheConsole) {
  Sandbox box;
  e2e::RunResult r = box.Run({"-y"});
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  const std::string& name = logs[0];
  ASSERT_GT(name.size(), 58u);
  EXPECT_TRUE(Contains(r.out, "   LogFile         : " + name.substr(0, 58) + "\r\n" +
                                  std::string(21, ' ') + name.substr(58) + "\r\n"))
      << r.out;
}

TEST(ShellEndToEnd, InterruptAtAPromptStopsCleanly) {
  Sandbox box;
  std::string ini = box.path("run.ini");
  std::ofstream(ini, std::ios::binary) << "Program=0\r\n";
  e2e::Process p = box.Start({ini});
  ASSERT_TRUE(p.WaitForOutput("Press Enter key to continue"));
  p.Signal(SIGINT);
  e2e::RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1);  // a fatal exit would be 2 here: a parameter file is named
  EXPECT_TRUE(Contains(r.out, "Press Enter key to continue\r\n-- stopped")) << r.out;
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadWholeFile(logs[0]);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST(ShellEndToEnd, InterruptedFromTheStartOfAJobToo) {
  Sandbox box;
  e2e::Process p = box.Start({});
  ASSERT_TRUE(p.WaitForOutput("Press Enter key to continue"));
  p.Signal(SIGTERM);
  e2e::RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "-- stopped"));
}

}  // namespace
