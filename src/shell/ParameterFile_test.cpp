/*
 * Exercises the parameter file readers and WriteParameter on real files in a fresh folder under
 * /tmp, so that links, modes, owners and pipes behave as the file system makes them. A test
 * usually writes raw bytes, makes one call and compares the whole content byte for byte, because
 * the line ends are part of the result. Console text collects in a scripted console owned by the
 * fixture, where the tests look for the reported reason. Calls that end the run go through
 * FatalExitCode, which hands the exit code back so that the test can go on.
 */
#include "shell/ParameterFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using quillsub_testing::FileSizeLimit;

// GoogleTest builds a new fixture object for each test, so no file and no console text carries
// over. The global console points at a member of this object, so TearDown must take it back before
// the object is gone.
class ParameterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetConsole(&console_);
    char tmpl[] = "/tmp/paramfileXXXXXX";
    // mkdtemp overwrites the six X in place, which is why the template is a writable array and not
    // a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/run.ini";
  }
  void TearDown() override {
    platform::SetConsole(nullptr);
    // Deleting entries needs write and search permission on the folder, so both are given back
    // before the removal.
    chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  // Binary mode keeps CR and LF as given. The unnamed stream is destroyed at the end of the
  // statement, which flushes and closes the file before the next call reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A missing file gives an empty string here, just as an empty file does; tests that care about
  // the difference ask for the file's existence separately.
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  String Read(const char* key) { return ReadParameter(String(path_), String(key)); }
  // Follows links, so for a link this is the mode of the file it leads to. The mask drops the file
  // type bits and keeps the permission, set-ID and sticky bits.
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  // This process's temporary beside the file.
  std::string Temp() const { return path_ + "." + std::to_string(getpid()) + ".000"; }
  bool ReadBool(const char* key) { return ReadBoolParameter(String(path_), String(key)); }

  std::string dir_;
  std::string path_;
  // Output piles up over the calls of one test, so a test that expects a second message clears out
  // first.
  platform::ScriptedConsole console_;
};

TEST_F(ParameterFileTest, ReadsValuesExactlyAsWritten) {
  // The lone CR after "A=b=c" ends that line, and only its first '=' splits it: key "A", value
  // "b=c".
  Write("SerialNo=1234\r\nLoadsmithEXE=C:\\tools\\ls.exe\r\nEmpty=\r\nNoValue\r\n"
        " Spaced=1\r\nA=b=c\rLast=end");
  EXPECT_EQ(Read("SerialNo").str(), "1234");
  EXPECT_EQ(ReadIntParameter(String(path_), String("SerialNo")), 1234);
  EXPECT_EQ(Read("LoadsmithEXE").str(), "C:\\tools\\ls.exe");
  EXPECT_EQ(Read("Empty").str(), "");
  // A line without '=', an empty value and a missing key all read as empty, so a caller cannot
  // tell them apart.
  EXPECT_EQ(Read("NoValue").str(), "");
  EXPECT_EQ(Read("Spaced").str(), "");  // the key is " Spaced"
  EXPECT_EQ(Read(" Spaced").str(), "1");
  EXPECT_EQ(Read("A").str(), "b=c");
  EXPECT_EQ(Read("Last").str(), "end");  // last line without a line end
  EXPECT_EQ(Read("Missing").str(), "");
  EXPECT_EQ(Read("serialno").str(), "");  // keys are case sensitive
  EXPECT_EQ(ReadIntParameter(String(path_), String("Missing")), 0);
}

TEST_F(ParameterFileTest, MissingFileReadsEmpty) {
  EXPECT_EQ(Read("Firmforge").str(), "");
  EXPECT_FALSE(ReadBool("Firmforge"));
}

TEST_F(ParameterFileTest, BooleanValues) {
  struct Case {
    const char* line;
    bool value;
  } cases[] = {
      {"Firmforge=1", true},      {"Firmforge=TRUE", true}, {"Firmforge=true", true},
      {"Firmforge=tRuE", true},   {"Firmforge= 1", false},  {"Firmforge=yes", false},
      {"Firmforge", false},       {"Firmforge=0", false},   {" Firmforge=1", false},
  };
  // The value is compared with its blanks, so "Firmforge= 1" holds " 1" and is false.
  for (const Case& c : cases) {
    Write(std::string(c.line) + "\r\n");
    EXPECT_EQ(ReadBool("Firmforge"), c.value) << c.line;
  }
}

TEST_F(ParameterFileTest, LfOnlyFilesAreReadLineByLine) {
  // A station on Linux writes LF line ends; one on Windows CR LF; old files may hold CR.
  Write("Firmforge=1\nSerialNo=123\n");
  EXPECT_TRUE(ReadBool("Firmforge"));
  EXPECT_EQ(Read("Firmforge").str(), "1");
  EXPECT_EQ(ReadIntParameter(String(path_), String("SerialNo")), 123);
  // CR LF counts as one line end, so the LF after it makes an empty line. B ends at a lone CR, C
  // at a lone LF followed by another empty line, and D at the end of the file.
  Write("A=1\r\n\nB=2\rC=3\n\r\nD=4");
  EXPECT_EQ(Read("B").str(), "2");
  EXPECT_EQ(Read("C").str(), "3");
  EXPECT_EQ(Read("D").str(), "4");
}

TEST_F(ParameterFileTest, WritingAppendsThenReplacesInPlace) {
  Write("Firmforge=1\r\nSerialNo=7\r\n");
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("first")));
  EXPECT_EQ(Contents(), "Firmforge=1\r\nSerialNo=7\r\nMessage=first\r\n");
  // A replaced line keeps its position: Firmforge stays first although Message was added after it.
  WriteParameter(String(path_), String("Firmforge"), String("0"));
  EXPECT_EQ(Contents(), "Firmforge=0\r\nSerialNo=7\r\nMessage=first\r\n");
  WriteParameter(String(path_), String("Message"), String("second"));
  EXPECT_EQ(Contents(), "Firmforge=0\r\nSerialNo=7\r\nMessage=second\r\n");
  EXPECT_FALSE(std::filesystem::exists(Temp()));
}

TEST_F(ParameterFileTest, AMessageIsStoredWithoutItsLineEnd) {
  Write("SerialNo=7\r\n");
  // A line end at the very end of the value is dropped, not turned into a blank as one inside the
  // value is.
  for (const char* message : {"Unable to update unit\r\n", "Unable to update unit\n",
                              "Unable to update unit\r"}) {
    EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String(message)));
    EXPECT_EQ(Contents(), "SerialNo=7\r\nMessage=Unable to update unit\r\n") << message;
    EXPECT_EQ(Read("Message").str(), "Unable to update unit");
  }
}

TEST_F(ParameterFileTest, WritingOneValue) {
  const std::string longValue(40000, 'v');
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file yet
    const char* key;
    std::string after;
  };
  // In the mixed case the last line, "Message=b", has no line end; it is still replaced, and gets
  // CR LF like the others.
  const Case cases[] = {
      {"a new file", std::nullopt, "Message", "Message=hello\r\n"},
      {"every line with the key", "Message=a\r\nOther=x\r\nMessage=b\r\n", "Message",
       "Message=hello\r\nOther=x\r\nMessage=hello\r\n"},
      {"LF and CR line ends keep every line", "Message=a\rOther=x\nMessage=b", "Message",
       "Message=hello\r\nOther=x\r\nMessage=hello\r\n"},
      {"an LF-only file", "Firmforge=1\nSerialNo=123\n", "Message",
       "Firmforge=1\r\nSerialNo=123\r\nMessage=hello\r\n"},
      {"a line longer than the reader holds", "Big=" + longValue + "\r\nKey=1\r\n", "Key",
       "Big=" + longValue + "\r\nKey=hello\r\n"},
  };
  for (const Case& c : cases) {
    // Takes away the previous case's file, so that a case without a before text really starts with
    // no file.
    std::filesystem::remove(path_);
    if (c.before) Write(*c.before);
    EXPECT_TRUE(WriteParameter(String(path_), String(c.key), String("hello"))) << c.what;
    EXPECT_EQ(Contents(), c.after) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Temp())) << c.what;
  }
}

TEST_F(ParameterFileTest, WritingCreatesTheFolder) {
  path_ = dir_ + "/sub/new.ini";
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("hello")));
  EXPECT_EQ(Contents(), "Message=hello\r\n");
}

TEST_F(ParameterFileTest, TheRewrittenFileKeepsItsMode) {
  struct Case {
    mode_t mode;
  } cases[] = {{0444}, {0640}, {0660}, {0600}};
  // With 0444 nobody has write permission on the file, yet the value is stored: renaming over a
  // file needs permission on the folder, not on the file.
  for (const Case& c : cases) {
    Write("Firmforge=1\r\n");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("boom")));
    EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=boom\r\n");
    EXPECT_EQ(Mode(path_), c.mode) << std::oct << c.mode;
    // Write opens the same file again in the next round, which an ordinary user could not do while
    // it is 0444.
    chmod(path_.c_str(), 0600);
  }
}

TEST_F(ParameterFileTest, NoModeIsChangedThroughALink) {
  // The parameter file is a link to a read-only file: the link is replaced by the new file,
  // the file it pointed to keeps its content and its mode.
  const std::string target = dir_ + "/system.ini";
  std::ofstream(target, std::ios::binary) << "Firmforge=1\r\n";
  ASSERT_EQ(chmod(target.c_str(), 0400), 0);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("boom")));
  EXPECT_EQ(Mode(target), 0400u);
  // The target is opened under its own name because Contents goes through path_, which now holds
  // the replacement.
  std::ifstream in(target, std::ios::binary);
  std::stringstream original;
  original << in.rdbuf();
  EXPECT_EQ(original.str(), "Firmforge=1\r\n");
  EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=boom\r\n");
  // The replacement takes the mode of the file the link led to, 0400, not that of the link itself.
  EXPECT_EQ(Mode(path_), 0400u);
}

TEST_F(ParameterFileTest, APlantedLinkUnderTheTemporaryNameIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim, std::ios::binary) << "precious";
  Write("Firmforge=1\r\n");
  // The temporary's name depends only on the path and the process ID, so the link can be put there
  // before the call.
  ASSERT_EQ(symlink(victim.c_str(), Temp().c_str()), 0);
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("boom")));
  std::ifstream in(victim, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "precious");
  EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=boom\r\n");
  struct stat info {};
  // lstat looks at the name itself; stat would follow a link to the victim and report a regular
  // file, and the check would pass wrongly.
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the parameter file is a file, not the planted link";
  EXPECT_FALSE(std::filesystem::exists(Temp()));

  // A link that points nowhere, under a new parameter file's own name, is not followed either.
  const std::string fresh = dir_ + "/fresh.ini";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), fresh.c_str()), 0);
  // Creating the file through this link would make "nowhere". The run ends with code 1 instead,
  // and the next check shows that nothing appeared at the link's target.
  EXPECT_EQ(fatal_testing::FatalExitCode(
                [&] { WriteParameter(String(fresh), String("Message"), String("x")); }),
            1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
}

TEST_F(ParameterFileTest, AFullDiskLeavesTheFileAsItWas) {
  // The file-size limit stands in for a full disk: writes beyond it fail.
  const std::string original = "Big=" + std::string(20000, 'v') + "\r\nKey=1\r\n";
  Write(original);
  {
    // Set only after the original is written, and ended with the block. The original has 20013
    // bytes, so the limit of 4096 strikes in the middle of copying the long line.
    FileSizeLimit limit(4096);
    EXPECT_FALSE(WriteParameter(String(path_), String("Message"), String("lost")));
  }
  EXPECT_EQ(Contents(), original);
  EXPECT_FALSE(std::filesystem::exists(Temp()));
  // The message names the temporary, which shows that the failure came before the rename could
  // touch the original.
  EXPECT_NE(console_.out.find("Cannot write file: " + Temp()), std::string::npos)
      << console_.out;

  // A new file that cannot be written completely is not left behind half written.
  const std::string fresh = dir_ + "/fresh.ini";
  {
    // The line needs 110 bytes (8 for "Message=", 100 for the value, 2 for CR LF), so only a part
    // of it fits.
    FileSizeLimit limit(10);
    EXPECT_FALSE(WriteParameter(String(fresh), String("Message"), String(std::string(100, 'm'))));
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(ParameterFileTest, ANameThatIsNotAFileIsReportedAndLeftAlone) {
  using fatal_testing::FatalExitCode;
  std::filesystem::create_directory(path_);
  EXPECT_EQ(FatalExitCode([&] { WriteParameter(String(path_), String("Message"), String("x")); }),
            1);
  EXPECT_NE(console_.out.find("INI File is not a file: " + path_), std::string::npos)
      << console_.out;
  EXPECT_FALSE(std::filesystem::exists(Temp()));
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // A pipe would block the reading for ever.
  const std::string pipe = dir_ + "/pipe.ini";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The folder's message is still in the buffer and begins with the same words as the one expected
  // for the pipe.
  console_.out.clear();
  EXPECT_EQ(FatalExitCode([&] { ReadParameter(String(pipe), String("Firmforge")); }), 1);
  EXPECT_NE(console_.out.find("INI File is not a file: " + pipe), std::string::npos);
}

// A value taken from outside (an environment value in a message) never adds a line: CR and
// LF inside it are stored as blanks, so the next run reads no key the value smuggled in.
TEST_F(ParameterFileTest, LineEndsInsideAValueAreStoredAsBlanks) {
  Write("Firmforge=1\r\n");
  // The blank, CR and LF before LoadsmithEXE become three blanks, the inner CR and LF one blank
  // each, and the closing CR LF disappears.
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"),
                             String("Cannot find \r\nLoadsmithEXE=/tmp/evil\rX\nY\r\n")));
  EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=Cannot find   LoadsmithEXE=/tmp/evil X Y\r\n");
  EXPECT_TRUE(Read("LoadsmithEXE").empty());
  EXPECT_TRUE(std::filesystem::exists(path_));
  // The lock file must not outlast the write that made it.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lck"));
}

// The rewritten file is the station's own still: owner, group and mode as before.
TEST_F(ParameterFileTest, TheRewrittenFileKeepsItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Write("Firmforge=1\r\n");
  // The test runs as root here, so a new file would belong to user 0 unless the owner is carried
  // over; 65534 makes the difference visible.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  EXPECT_TRUE(WriteParameter(String(path_), String("Message"), String("boom")));
  EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=boom\r\n");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A key the readers do not take (a blank around '=', a byte-order mark) is named on the
// debug output; a file with the key, or without anything like it, is quiet about it or
// only says the key is not there.
TEST_F(ParameterFileTest, AnUnrecognisedFirmforgeKeyIsNamedOnTheDebugOutput) {
  RunSettings.DebugOn = true;
  InstallOutputGates();
  struct Case {
    const char* file;
    const char* said;  // nullptr: nothing said
  };
  // The literals with the byte-order mark are split before "Firmforge" because F is a hex digit:
  // unsplit, "\xBFF" would be read as one escape.
  const Case cases[] = {
      {"Firmforge=1\r\n", nullptr},
      {"Firmforge =1\r\n", "(the key \"Firmforge \" is another"},
      {"\xEF\xBB\xBF" "Firmforge=1\r\n", "(the key \"\xEF\xBB\xBF" "Firmforge\" is another"},
      {"SerialNo=1\r\n Firmforge\t=TRUE\r\n", "(the key \" Firmforge\t\" is another"},
      {"SerialNo=1\r\n", "has no Firmforge key the program recognises"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    console_.out.clear();
    ReportUnrecognisedKey(String(path_), String("Firmforge"));
    if (c.said == nullptr) {
      EXPECT_EQ(console_.out, "");
    } else {
      EXPECT_NE(console_.out.find("The parameter file " + path_ + " has no Firmforge key"),
                std::string::npos) << console_.out;
      EXPECT_NE(console_.out.find(c.said), std::string::npos) << console_.out;
      // Naming the similar key is only a hint; the reader still does not accept it.
      EXPECT_FALSE(ReadBool("Firmforge"));
    }
  }
  // RunSettings is global, so debug output would stay on for later tests. The checks above are
  // EXPECTs, which do not leave the test early, so a failed one still gets here.
  RunSettings = RunSettingsRecord{};
}

}  // namespace

}  // namespace firmcaster
