#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSettings = RunSettingsRecord{};
    platform::SetConsole(&console_);
  }
  void TearDown() override {
    platform::SetConsole(nullptr);
    RunSettings = RunSettingsRecord{};
  }
  CommandLineRequest Parse(std::vector<std::string> args) {
    args_ = std::move(args);
    args_.insert(args_.begin(), "firmcaster");
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    SaveArguments(static_cast<int>(args_.size()), argv_.data());
    return ParseCommandLine();
  }
  platform::ScriptedConsole console_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(CommandLineTest, OptionGroupsSetTheirFlags) {
  Parse({"-ivs"});
  EXPECT_TRUE(RunSettings.Interrogate);
  EXPECT_TRUE(RunSettings.VerifyOn);
  EXPECT_TRUE(RunSettings.Silence);
  EXPECT_FALSE(RunSettings.DebugOn);

  // All three option signs and both letter cases have to lead to the same flag.
  for (const char* form : {"/I", "+i"}) {
    RunSettings = RunSettingsRecord{};
    Parse({form});
    EXPECT_TRUE(RunSettings.Interrogate) << form;
  }

  RunSettings = RunSettingsRecord{};
  // The lone sign at the end holds no letters and must be accepted without effect.
  Parse({"-x", "-y", "-w", "-l", "-f", "-o", "-"});
  EXPECT_TRUE(RunSettings.ExtractLogs);
  EXPECT_TRUE(RunSettings.YesToPrompts);
  EXPECT_TRUE(RunSettings.WriteAlways);
  EXPECT_TRUE(RunSettings.UpdateBootLoader);
  EXPECT_TRUE(RunSettings.FirstUnitOnly);
  EXPECT_TRUE(RunSettings.OverlappedWrites);
}

// A second D counts only directly behind the first and in either case; other letters after one or
// two of them are still read as options of their own.
TEST_F(CommandLineTest, DebugLetters) {
  struct Case {
    const char* arg;
    bool debug, detail, verify;
  } cases[] = {
      {"-d", true, false, false},
      {"-dd", true, true, false},
      {"-dD", true, true, false},
      {"-dv", true, false, true},
      {"-ddv", true, true, true},
  };
  for (const Case& c : cases) {
    RunSettings = RunSettingsRecord{};
    Parse({c.arg});
    EXPECT_EQ(RunSettings.DebugOn, c.debug) << c.arg;
    EXPECT_EQ(RunSettings.DetailedDebug, c.detail) << c.arg;
    EXPECT_EQ(RunSettings.VerifyOn, c.verify) << c.arg;
  }
}

// The two rows with both options show that their order does not matter. In -b9600v the v belongs
// to the value, so verify stays off. A value without digits reads as 0 but still counts as given,
// and its programming rate falls back to 115200. With no options the programming rate stays 0.
TEST_F(CommandLineTest, BaudRatesAndValues) {
  struct Case {
    std::vector<std::string> args;
    int initial, programming;
    bool verify;
  } cases[] = {
      {{"-b9600"}, 9600, 115200, false},
      {{"-b", "9600"}, 9600, 115200, false},
      {{"-b460800"}, 460800, 460800, false},
      {{"-r230400", "-b9600"}, 9600, 230400, false},
      {{"-b9600", "-r230400"}, 9600, 230400, false},
      {{"-b9600v"}, 9600, 115200, false},
      {{"-bfast"}, 0, 115200, false},
      {{}, 19200, 0, false},
  };
  for (const Case& c : cases) {
    RunSettings = RunSettingsRecord{};
    Parse(c.args);
    EXPECT_EQ(RunSettings.InitialBaudRate, c.initial);
    EXPECT_EQ(RunSettings.ProgrammingBaudRate, c.programming);
    EXPECT_EQ(RunSettings.VerifyOn, c.verify);
    // This works as long as no row passes 19200 explicitly, since the default is taken here as the
    // sign that no rate was given.
    EXPECT_EQ(RunSettings.BaudRateGiven, c.initial != 19200);
  }
}

TEST_F(CommandLineTest, ParityUnitIdAndPort) {
  Parse({"-p1", "-u12"});
  EXPECT_TRUE(RunSettings.EvenParity);
  EXPECT_TRUE(RunSettings.UnitIdGiven);
  EXPECT_EQ(RunSettings.UnitId, 12);

  RunSettings = RunSettingsRecord{};
  Parse({"-p", "0", "-u", "255"});
  EXPECT_FALSE(RunSettings.EvenParity);
  EXPECT_EQ(RunSettings.UnitId, 255);

  // Values without digits read as 0, trailing letters are ignored, as for every number.
  struct Case {
    const char* arg;
    int id;
  } cases[] = {{"-u0", 0}, {"-ux", 0}, {"-u12x", 12}, {"-u 7", 7}, {"-u007", 7}};
  for (const Case& c : cases) {
    RunSettings = RunSettingsRecord{};
    Parse({c.arg});
    EXPECT_EQ(RunSettings.UnitId, c.id) << c.arg;
    EXPECT_TRUE(RunSettings.UnitIdGiven) << c.arg;
  }
}

TEST_F(CommandLineTest, UnitIdsTheBusCannotCarryAreIncorrectArguments) {
  // -u300 was once cut to 44: the run talked to another unit than the one asked for.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-u300"}, {"-u256"}, {"-u", "300"}, {"-u-1"},
                                             {"-u99999999999999999999"}, {"-iu256"}}) {
    RunSettings = RunSettingsRecord{};
    console_.out.clear();
    EXPECT_EQ(FatalExitCode([&] { Parse(args); }), 1) << args[0];
    EXPECT_NE(console_.out.find("Usage: Firmcaster"), std::string::npos) << args[0];
    EXPECT_NE(console_.out.find("Fatal Error: Incorrect arguments\r\n"), std::string::npos)
        << args[0];
    EXPECT_FALSE(RunSettings.UnitIdGiven) << args[0];
  }
}

TEST_F(CommandLineTest, RequestsEndTheReadingAndAreReturned) {
  struct Case {
    std::vector<std::string> args;
    CommandLineRequest request;
  } cases[] = {
      {{"--help"}, CommandLineRequest::kHelp},
      {{"-h"}, CommandLineRequest::kHelp},
      {{"-H"}, CommandLineRequest::kHelp},
      {{"-?"}, CommandLineRequest::kHelp},
      {{"/?"}, CommandLineRequest::kHelp},
      {{"-ih"}, CommandLineRequest::kHelp},
      {{"--version"}, CommandLineRequest::kVersion},
      {{"--list-ports"}, CommandLineRequest::kListPorts},
      // What follows a request is not read, malformed or not.
      {{"-i", "--version", "-q"}, CommandLineRequest::kVersion},
      {{"--list-ports", "-u300"}, CommandLineRequest::kListPorts},
      {{"-i", "3"}, CommandLineRequest::kRun},
  };
  for (const Case& c : cases) {
    RunSettings = RunSettingsRecord{};
    console_.out.clear();
    std::optional<CommandLineRequest> got;
    EXPECT_EQ(FatalExitCode([&] { got = Parse(c.args); }), std::nullopt) << c.args[0];
    EXPECT_EQ(got, c.request) << c.args[0];
    EXPECT_EQ(console_.out, "") << c.args[0];  // the caller answers the request
  }
  // A request comes too late after a malformed argument, and spelt otherwise it is none.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-q", "--help"}, {"--Help"}, {"--verbose"}, {"--list-port"}, {"-u300", "-h"}}) {
    RunSettings = RunSettingsRecord{};
    console_.out.clear();
    EXPECT_EQ(FatalExitCode([&] { Parse(args); }), 1) << args[0];
    EXPECT_NE(console_.out.find("Fatal Error: Incorrect arguments"), std::string::npos) << args[0];
  }
}

// COM alone is a file name because no number follows. The first three letters of comfile.ini lead
// it to the port branch, where it yields port 0 and no file name. The empty argument passes as all
// digits and also gives 0.
TEST_F(CommandLineTest, PositionalArguments) {
  struct Case {
    const char* arg;
    int port;
    const char* file;
  } cases[] = {
      {"COM3", 3, ""},      {"com3", 3, ""},         {"3", 3, ""},
      {"COM", 0, "COM"},    {"comfile.ini", 0, ""},  {"params.ini", 0, "params.ini"},
      {"", 0, ""},          {"Com12", 12, ""},
  };
  for (const Case& c : cases) {
    RunSettings = RunSettingsRecord{};
    Parse({c.arg});
    EXPECT_EQ(RunSettings.PortNumber, c.port) << c.arg;
    EXPECT_EQ(RunSettings.ParameterFileName.str(), c.file) << c.arg;
  }
  RunSettings = RunSettingsRecord{};
  Parse({"/home/op/run.ini", "/I"});  // a POSIX absolute path is a file name, not options
  EXPECT_EQ(RunSettings.ParameterFileName.str(), "/home/op/run.ini");
  EXPECT_TRUE(RunSettings.Interrogate);
  EXPECT_FALSE(RunSettings.DebugOn);

  RunSettings = RunSettingsRecord{};
  Parse({"a.ini", "b.ini"});
  EXPECT_EQ(RunSettings.ParameterFileName.str(), "b.ini");
}

// The rows cover an unknown letter, alone and behind a valid one, a missing value for each letter
// that takes one, and parity values other than exactly 0 or 1.
TEST_F(CommandLineTest, MalformedArgumentsEndWithIncorrectArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {"-q"}, {"-b"}, {"-p2"}, {"-p1x"}, {"-iz"}, {"-u"}, {"-r"}, {"-p"},
  };
  for (const auto& args : bad) {
    // Cleared for each case, so that the message found below cannot come from an earlier one.
    console_.out.clear();
    EXPECT_EQ(FatalExitCode([&] { Parse(args); }), 1) << args[0];
    EXPECT_NE(console_.out.find("Fatal Error: Incorrect arguments\r\n"), std::string::npos)
        << args[0];
  }
}

// 32768 is the first number above the 16-bit port field. 4294967299 is 2 to the 32nd plus 3 and
// would pass as port 3 if it were cut to 32 bits before the check.
TEST_F(CommandLineTest, PortNumbersOutsideThePortsAreIncorrectArguments) {
  // 99999 once became port -31073 ("COM-31073 is not present").
  for (const char* arg : {"99999", "COM99999", "32768", "com70000", "4294967299"}) {
    RunSettings = RunSettingsRecord{};
    console_.out.clear();
    EXPECT_EQ(FatalExitCode([&] { Parse({arg}); }), 1) << arg;
    EXPECT_NE(console_.out.find("Fatal Error: Incorrect arguments"), std::string::npos) << arg;
    // The run ends before the port is assigned, so the field still holds 0.
    EXPECT_EQ(RunSettings.PortNumber, 0) << arg;
  }
  // The largest port that fits has to be accepted.
  Parse({"COM32767"});
  EXPECT_EQ(RunSettings.PortNumber, 32767);
}

TEST_F(CommandLineTest, MoreArgumentsThanTheParserCountsAreIncorrect) {
  // 32768 arguments once wrapped the count to a negative number and were all ignored.
  std::vector<std::string> many(32767, "-i");
  EXPECT_EQ(FatalExitCode([&] { Parse(many); }), 1);  // 32768 with the program's name
  EXPECT_NE(console_.out.find("Fatal Error: Incorrect arguments"), std::string::npos);

  RunSettings = RunSettingsRecord{};
  // That leaves 32766 options and the program's name, 32767 in all, the highest count the parser
  // accepts.
  many.pop_back();
  // The last argument differs from the others, so ExtractLogs proves that the loop reached the end
  // of the list.
  many.back() = "-x";
  // No exit code means that the parse returned normally.
  EXPECT_EQ(FatalExitCode([&] { Parse(many); }), std::nullopt);
  EXPECT_TRUE(RunSettings.Interrogate);
  EXPECT_TRUE(RunSettings.ExtractLogs);
}

TEST_F(CommandLineTest, UsageTextIsExact) {
  EXPECT_EQ(FatalExitCode([] { Usage(); }), 1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      console_.out,
      "Usage: Firmcaster \\[options\\] \\[Filename\\] \\[\\[COM\\]<port>\\]\r\n\r\n"
      "-i           Interrogate unit and show information, do not update\r\n"
      "(.|\r|\n)*"
      "-f           only update the first unit directly connected to the serial\r\n"
      "             port \\(no remote updates\\). Does NOT use update files\r\n"
      "(.|\r|\n)*"
      "--help       Show this text \\(also -h, -\\? and /\\?\\)\r\n"
      "--version    Show the version and the build\r\n"
      "--list-ports\r\n"
      "             List the COM ports of this computer and whether they are free\r\n"
      "\r\n\\[filename\\]   Parameter file\r\n\r\n"
      "port         1, 2, 3, 4...\r\n\r\n"
      "default setting for auto-search are 19200 baud, no parity.\r\n"
      "Fatal Error: Incorrect arguments\r\n"
      "Press Enter key to continue\r\n"))
      << console_.out;
}

// The process exit itself: a refused command line ends the process with exit code 1.
TEST_F(CommandLineTest, RefusedCommandLineEndsTheProcessWithOne) {
  // In this style the child process runs the test binary afresh up to the statement below, instead
  // of continuing from a fork of the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Parse({"-q"});
        platform::Exit(0);  // not reached when the argument is refused
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace

}  // namespace firmcaster
