/*
 * Checks the checksums, the content forms and the bus-file keys against fixed expected values. The
 * first two tests call the functions directly; the last one goes through ParseBus and loads the
 * parsed list into a FileSystem, so it also covers the error prefix with file name, line and key.
 */
#include "FileSystem.h"

#include <gtest/gtest.h>

#include "BusFile.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// In the third case c2 is 1, turned and mixed with 4 to 0x80000004, then turned 30 more times by
// the padding, which gives 0x12.
TEST(FileSystem, Checksums) {
  struct Case {
    const char* name;
    Bytes data;
    FileChecksums sums;
  } cases[] = {
      {"empty file", {}, {0, 0, 0, 0}},
      // One word at index 0; the second sum is then rotated 31 more times by the padding.
      {"single byte 01", {0x01}, {1, 2, 0, 0}},
      // Words 1, 2, 3, 4 (little-endian) in the four positions, then 60 padding words.
      {"one word in each position",
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},
       {4, 0x12, 8, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeFileChecksums(c.data), c.sums) << c.name;

  // Words beyond the first 64 count: a second block changes every sum.
  Bytes data(300);
  // The 44 bytes past the first block make 11 words, enough to reach all four word positions and
  // so all four sums.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const FileChecksums sums = ComputeFileChecksums(data);
  const FileChecksums firstBlock = ComputeFileChecksums(Bytes(data.begin(), data.begin() + 256));
  EXPECT_NE(sums.c1, firstBlock.c1);
  EXPECT_NE(sums.c2, firstBlock.c2);
  EXPECT_NE(sums.c3, firstBlock.c3);
  EXPECT_NE(sums.c4, firstBlock.c4);
  // Trailing zeros do not: each 256-byte block rotates the mixed sums a full turn.
  data.resize(256 * 4, 0);
  // 300 bytes are padded to 512 anyway; growing to 1024 adds two whole blocks of zeros.
  EXPECT_EQ(ComputeFileChecksums(data), sums);
}

TEST(FileSystem, ContentForms) {
  struct Case {
    std::string text;
    Bytes data;
  } cases[] = {
      {"", {}},
      {R"("ab\r\n" zeros 3 hex 00FFa1)", {'a', 'b', '\r', '\n', 0, 0, 0, 0x00, 0xFF, 0xA1}},
      {R"(repeat 3 "xy" "\x00\t\"\\")", {'x', 'y', 'x', 'y', 'x', 'y', 0, '\t', '"', '\\'}},
      {"\"with blanks # inside\"", Bytes{'w', 'i', 't', 'h', ' ', 'b', 'l', 'a', 'n', 'k',
                                         's', ' ', '#', ' ', 'i', 'n', 's', 'i', 'd', 'e'}},
  };
  for (const Case& c : cases) {
    // The leftover byte shows that parsing replaces the old contents, also for the empty text.
    Bytes data{0x77};
    std::string error;
    EXPECT_TRUE(ParseFileContent(c.text, data, error)) << c.text << ": " << error;
    EXPECT_EQ(data, c.data) << c.text;
  }
  Bytes pattern;
  std::string error;
  ASSERT_TRUE(ParseFileContent("pattern 300", pattern, error));
  ASSERT_EQ(pattern.size(), 300u);
  // The pattern runs from 0 to 250 and starts again at byte 251, so it does not line up with
  // 256-byte blocks.
  EXPECT_EQ(pattern[250], 250);
  EXPECT_EQ(pattern[251], 0);

  // Covers an absent or unreadable count, odd and invalid hex digits, an unquoted repeat text, an
  // open quote, an unknown escape, an unknown word and a count over the size limit.
  for (const char* bad : {"zeros", "zeros x", "hex 123", "hex 0g", "repeat 2 xy", "\"open",
                          "\"\\q\"", "words", "zeros 99999999999"}) {
    Bytes data;
    std::string message;
    EXPECT_FALSE(ParseFileContent(bad, data, message)) << bad;
    EXPECT_FALSE(message.empty()) << bad;
  }
}

// Uses each of the five file keys, with debug_log once with content and once as missing.
TEST(FileSystem, BusFileKeys) {
  const std::string text =
      "[unit]\n"
      "card = 648\n"
      "config_log = \"cfg\\r\\n\" zeros 128 \"end\"   # a comment\n"
      "crash_log = \"boom\"\n"
      "debug_log = 0x0200 \"first\"\n"
      "debug_log = 0x0201 missing\n"
      "file = 2:0x10 pattern 5 properties hex 010203\n"
      "read_replies = H\n";
  Bus bus;
  std::string error;
  ASSERT_TRUE(ParseBus(text, "t.bus", bus, error)) << error;
  const UnitConfig& u = bus.unit;
  EXPECT_TRUE(u.longReadReplies);
  EXPECT_EQ(u.debugLogs, (std::vector<uint16_t>{0x0200, 0x0201}));
  FileSystem fs;
  fs.Load(u.files);
  // Four files from six file lines and keys would be wrong to expect otherwise: 1:305, 1:271,
  // 1:0x200 and 2:0x10 exist, while the missing log adds none.
  EXPECT_EQ(fs.Count(), 4u);
  ASSERT_NE(fs.Find(1, 305), nullptr);
  // The escapes \r and \n count as one byte each, so the first text has 5 bytes.
  EXPECT_EQ(fs.Find(1, 305)->data.size(), 5u + 128 + 3);
  ASSERT_NE(fs.Find(1, 271), nullptr);
  EXPECT_EQ(fs.Find(1, 271)->data, (Bytes{'b', 'o', 'o', 'm'}));
  ASSERT_NE(fs.Find(1, 0x200), nullptr);
  // The log is listed in debugLogs above but has no file behind it.
  EXPECT_EQ(fs.Find(1, 0x201), nullptr);
  ASSERT_NE(fs.Find(2, 0x10), nullptr);
  EXPECT_EQ(fs.Find(2, 0x10)->data, (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(fs.Find(2, 0x10)->properties, (Bytes{1, 2, 3}));

  struct Bad {
    const char* line;
    const char* message;
  } bads[] = {
      {"file = 1:305 \"a\"\nconfig_log = \"b\"", "t.bus:4: config_log: file 1:305 given twice"},
      {"file = 305 \"a\"", "t.bus:3: file: '305' is not a file name like 1:305 (drive:number)"},
      {"file = 1:70000", "t.bus:3: file: '1:70000' is not a file name like 1:305 (drive:number)"},
      {"debug_log = \"x\"",
       "t.bus:3: debug_log: debug_log needs a file number and its content "
       "(or missing)"},
      {"read_replies = X", "t.bus:3: read_replies: read_replies is G or H"},
      {"file = 1:1 properties zeros 256", "t.bus:3: file: properties are longer than 255 bytes"},
      {"read_replies = G\nread_replies = H", "t.bus:4: read_replies given twice"},
  };
  for (const Bad& b : bads) {
    Bus bad;
    std::string message;
    EXPECT_FALSE(
        ParseBus(std::string("[unit]\ncard = 648\n") + b.line + "\n", "t.bus", bad, message))
        << b.line;
    EXPECT_EQ(message, b.message);
  }
}

}  // namespace
}  // namespace sim
