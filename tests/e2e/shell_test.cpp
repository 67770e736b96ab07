// The program's start, exits and run log, seen from outside.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/Harness.h"

namespace {

using e2e::ReadWholeFile;
using e2e::Sandbox;
using e2e::Contains;

TEST(ShellEndToEnd, BadOptionPrintsUsageAndExitsWithOne) {
  Sandbox box;
  e2e::RunResult r = box.Run({"-q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("Firmcaster 6.11r04\r\nUsage: Firmcaster [options] [Filename] [[COM]<port>]\r\n", 0), 0u)
      << r.out;
  EXPECT_TRUE(Contains(r.out, "default setting for auto-search are 19200 baud, no parity.\r\n"
                              "Fatal Error: Incorrect arguments\r\n"
                              "Press Enter key to continue"));
  EXPECT_FALSE(Contains(r.out, "-- stopped"));
  EXPECT_FALSE(std::filesystem::exists(box.LogFolder()));
}

TEST(ShellEndToEnd, FatalErrorWithParameterFileStoresMessageAndExitsWithTwo) {
  Sandbox box;
  box.SetEnv("TOLVENORPORT", "COM7");  // no such port: no unit is found anywhere
  std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\nSerialNo=42\r\n";
  e2e::RunResult r = box.Run({"-y", ini});
  // The same kind of fatal error gives 1 when no parameter file is named, as with -q above.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.out, "COM7 is not present on this computer\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unable to connect to Tolvenor unit\r\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));  // manufacturing mode
  EXPECT_TRUE(Contains(r.out, "-- stopped"));
  std::string stored = ReadWholeFile(ini);
  // The whole file is compared: the lines already there stay as they were, and the message is
  // added after them without its "Fatal Error: " prefix.
  EXPECT_EQ(stored, "Firmforge=1\r\nSerialNo=42\r\nMessage=Unable to connect to Tolvenor unit\r\n");
}

TEST(ShellEndToEnd, YesSkipsTheClosingPromptAndTheRunIsLogged) {
  Sandbox box;
  box.SetEnv("COMPUTERNAME", "BENCH7");
  box.SetEnv("USERNAME", "tech");
  e2e::RunResult r = box.Run({"-y", "-s"});
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));
  std::vector<std::string> logs = box.LogFiles();
  // Must be an assertion that ends the test, since logs[0] is read next.
  ASSERT_EQ(logs.size(), 1u);
  std::string name = logs[0].substr(logs[0].rfind('/') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(20\d\d-\d\d-\d\d \d\d-\d\d-\d\d\.log)"))) << name;
  EXPECT_TRUE(Contains(r.out, "   LogFile         : ")) << r.out;
  std::string log = ReadWholeFile(logs[0]);
  // The first log line is the command line, with no time stamp and with a space after each
  // argument, the last one included.
  EXPECT_EQ(log.rfind(box.path("bin/firmcaster") + " -y -s \r\n", 0), 0u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\n\\d{6}: COMPUTERNAME=BENCH7\r\n\\d{6}: USERNAME=tech\r\n")))
      << log;
  // [^\r]+ keeps the match within one line, so the fatal error has to be the last line before the
  // closing empty stamped one.
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d{6}: Fatal Error: [^\r]+\r\n\\d{6}: \r\n$"))) << log;
}

TEST(ShellEndToEnd, LongLogFileNameIsSplitOnTheConsole) {
  Sandbox box;
  e2e::RunResult r = box.Run({"-y"});
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  const std::string& name = logs[0];
  // A shorter name would not be split, and substr(58) below throws for a name under 58 characters.
  ASSERT_GT(name.size(), 58u);
  // The label is 21 characters wide, so the 21 spaces put the rest of the name under its
  // beginning. A 70-character path shows 58 characters, then 12.
  EXPECT_TRUE(Contains(r.out, "   LogFile         : " + name.substr(0, 58) + "\r\n" +
                                  std::string(21, ' ') + name.substr(58) + "\r\n"))
      << r.out;
}

// With no unit on any port the search asks for the port number; standard input stays open.
constexpr char kPortPrompt[] = "Please enter COM port number (1,2,3...): ";

TEST(ShellEndToEnd, InterruptAtAPromptStopsCleanly) {
  Sandbox box;
  std::string ini = box.path("run.ini");
  std::ofstream(ini, std::ios::binary) << "Program=0\r\n";
  e2e::Process p = box.Start({ini});
  // The signal is sent only once the prompt is out, so it arrives while the program waits for
  // input and not during start-up.
  ASSERT_TRUE(p.WaitForOutput(kPortPrompt));
  p.Signal(SIGINT);
  e2e::RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1);  // a fatal exit would be 2 here: a parameter file is named
  // The line end before "-- stopped" closes the prompt's unfinished line.
  EXPECT_TRUE(Contains(r.out, "-- cannot find a Tolvenor unit\r\n" + std::string(kPortPrompt) +
                                  "\r\n-- stopped"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Fatal Error"));
  EXPECT_EQ(ReadWholeFile(ini), "Program=0\r\n");  // no message stored
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadWholeFile(logs[0]);
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d{6}: -- stopped\r\n\\d{6}: \r\n$"))) << log;
}

// SIGTERM takes the same way out as SIGINT, here with no arguments at all.
TEST(ShellEndToEnd, InterruptedFromTheStartOfAJobToo) {
  Sandbox box;
  e2e::Process p = box.Start({});
  ASSERT_TRUE(p.WaitForOutput(kPortPrompt));
  p.Signal(SIGTERM);
  e2e::RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "-- stopped"));
}

}  // namespace
