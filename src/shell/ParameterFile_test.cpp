#include "shell/ParameterFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class ParameterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/paramfileXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/run.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  String Read(const char* key) { return ReadParameter(String(path_), String(key)); }
  bool ReadBool(const char* key) { return ReadBoolParameter(String(path_), String(key)); }

  std::string dir_;
  std::string path_;
};

TEST_F(ParameterFileTest, ReadsValuesExactlyAsWritten) {
  Write("SerialNo=1234\r\nLoadsmithEXE=C:\\tools\\ls.exe\r\nEmpty=\r\nNoValue\r\n"
        " Spaced=1\r\nA=b=c\rLast=end");
  EXPECT_EQ(Read("SerialNo").str(), "1234");
  EXPECT_EQ(ReadIntParameter(String(path_), String("SerialNo")), 1234);
  EXPECT_EQ(Read("LoadsmithEXE").str(), "C:\\tools\\ls.exe");
  EXPECT_EQ(Read("Empty").str(), "");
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
  for (const Case& c : cases) {
    Write(std::string(c.line) + "\r\n");
    EXPECT_EQ(ReadBool("Firmforge"), c.value) << c.line;
  }
}

TEST_F(ParameterFileTest, LfOnlyFileIsOneLine) {
  Write("Firmforge=1\nProgram=1\n");
  EXPECT_FALSE(ReadBool("Program"));
  EXPECT_EQ(Read("Firmforge").str(), "1Program=1");
}

TEST_F(ParameterFileTest, WritingAppendsThenReplacesInPlace) {
  Write("Firmforge=1\r\nSerialNo=7\r\n");
  WriteParameter(String(path_), String("Message"), String("first"));
  EXPECT_EQ(Contents(), "Firmforge=1\r\nSerialNo=7\r\nMessage=first\r\n");
  WriteParameter(String(path_), String("Firmforge"), String("0"));
  EXPECT_EQ(Contents(), "Firmforge=0\r\nSerialNo=7\r\nMessage=first\r\n");
  WriteParameter(String(path_), String("Message"), String("second"));
  EXPECT_EQ(Contents(), "Firmforge=0\r\nSerialNo=7\r\nMessage=second\r\n");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".000"));
}

TEST_F(ParameterFileTest, WritingCreatesFileAndFolder) {
  path_ = dir_ + "/sub/new.ini";
  WriteParameter(String(path_), String("Message"), String("hello"));
  EXPECT_EQ(Contents(), "Message=hello\r\n");
}

TEST_F(ParameterFileTest, WritingKeepsCrLineEndsOnly) {
  Write("Message=a\rOther=x\nMessage=b");
  WriteParameter(String(path_), String("Message"), String("z"));
  // LF alone ends no line: "Other=x" and "Message=b" are one line.
  EXPECT_EQ(Contents(), "Message=z\r\nOther=xMessage=b\r\n");
}

TEST_F(ParameterFileTest, ReadOnlyFileIsRewritten) {
  Write("Firmforge=1\r\n");
  chmod(path_.c_str(), 0444);
  WriteParameter(String(path_), String("Message"), String("boom"));
  EXPECT_EQ(Contents(), "Firmforge=1\r\nMessage=boom\r\n");
}

TEST_F(ParameterFileTest, LongLinesSurviveARewrite) {
  std::string longValue(40000, 'v');
  Write("Big=" + longValue + "\r\nKey=1\r\n");
  WriteParameter(String(path_), String("Key"), String("2"));
  EXPECT_EQ(Contents(), "Big=" + longValue + "\r\nKey=2\r\n");
}

}  // namespace

namespace {

TEST_F(ParameterFileTest, EveryLineWithTheKeyIsReplaced) {
  Write("Message=a\r\nOther=x\r\nMessage=b\r\n");
  WriteParameter(String(path_), String("Message"), String("z"));
  EXPECT_EQ(Contents(), "Message=z\r\nOther=x\r\nMessage=z\r\n");
}

}  // namespace
