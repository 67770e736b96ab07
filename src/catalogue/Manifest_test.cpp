#include "catalogue/Manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace firmcaster {

namespace {

// A digest of the right length and alphabet, so that a fault row using it can fail only on the
// field it means to break.
const std::string kSha(64, 'a');

TEST(ManifestTest, FormatAndParseAgree) {
  Manifest manifest;
  manifest.sample = false;
  manifest.entries.push_back({"TA1 LPC1768 C3", "programmers/ta1.fw", kSha});
  // The braces set only key, file and sha256. hasCheckValues stays false until the next statement,
  // as it does for the first entry.
  ManifestEntry software{"TA3 transmitter software", "software/ta3.fw", std::string(64, 'b')};
  software.hasCheckValues = true;
  software.checksum = 0x0012ABCD;
  software.checkWord = 0x00FE;
  manifest.entries.push_back(software);
  const std::string text = FormatManifest(manifest);
  // Pins the zero padding: 0x0012ABCD is written with eight digits and 0x00FE with four.
  EXPECT_NE(text.find("entry TA3 transmitter software | software/ta3.fw | " + std::string(64, 'b') +
                      " | checksum 0012ABCD checkword 00FE\n"),
            std::string::npos);

  Manifest parsed;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &parsed, &error)) << error;
  EXPECT_FALSE(parsed.sample);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].key, "TA1 LPC1768 C3");
  EXPECT_EQ(parsed.entries[0].file, "programmers/ta1.fw");
  EXPECT_FALSE(parsed.entries[0].hasCheckValues);
  EXPECT_TRUE(parsed.entries[1].hasCheckValues);
  EXPECT_EQ(parsed.entries[1].checksum, 0x0012ABCDu);
  EXPECT_EQ(parsed.entries[1].checkWord, 0x00FE);
}

TEST(ManifestTest, HandWrittenFilesWithCrLfAndUpperCaseHash) {
  const std::string text =
      "# product data\r\n\r\nformat 1\r\ndata product\r\n"
      "entry  DA2 font 448 |fonts/448.fnt|" +
      std::string(64, 'C') + "  \r\n";
  Manifest parsed;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &parsed, &error)) << error;
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].key, "DA2 font 448");
  EXPECT_EQ(parsed.entries[0].file, "fonts/448.fnt");
  // The digest was given in capitals and is stored in lower case.
  EXPECT_EQ(parsed.entries[0].sha256, std::string(64, 'c'));
  // The blank line counts: comment 1, blank 2, format 3, data 4, entry 5.
  EXPECT_EQ(parsed.entries[0].line, 5);
}

TEST(ManifestTest, FaultsNameTheLine) {
  const std::string head = "format 1\ndata sample\n";
  struct Case {
    std::string text;
    const char* fault;
  } cases[] = {
      {"", "line 1: expected \"format 1\""},
      {"format 2\n", "line 1: expected \"format 1\""},
      {"format 1\n", "no data line"},
      {"format 1\ndata maybe\n", "line 2: data must be"},
      {head + "data sample\n", "line 3: a second data line"},
      {head + "files a\n", "line 3: unknown line"},
      {head + "entry a | b\n", "line 3: an entry has"},
      {head + "entry | b | " + kSha + "\n", "line 3: empty key"},
      {head + "entry a | ../b | " + kSha + "\n", "not a plain path"},
      {head + "entry a | /etc/b | " + kSha + "\n", "not a plain path"},
      {head + "entry a | c:\\b | " + kSha + "\n", "not a plain path"},
      {head + "entry a | b//c | " + kSha + "\n", "not a plain path"},
      {head + "entry a | b | 1234\n", "line 3: SHA-256"},
      {head + "entry a | b | " + std::string(64, 'g') + "\n", "line 3: SHA-256"},
      {head + "entry a | b | " + kSha + " | checksum 12 checkword 1234\n", "line 3: expected"},
      {head + "entry a | b | " + kSha + " | crc 12345678\n", "line 3: expected"},
      {head + "entry a | b | " + kSha + "\nentry a | c | " + kSha + "\n",
       "line 4: \"a\" is listed twice"},
  };
  for (const Case& c : cases) {
    Manifest parsed;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, &parsed, &error)) << c.text;
    // A substring search, so a row needs to hold only the telling part of the message.
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(ManifestTest, SafePaths) {
  for (const char* path : {"a", "a/b.fw", "fonts/da2/448.fnt", "x-y_z.1"}) {
    EXPECT_TRUE(IsSafeRelativePath(path)) << path;
  }
  // "a/../b" would resolve to a place inside the folder and is refused all the same.
  for (const char* path : {"", ".", "..", "a/../b", "./a", "/a", "a/", "a\\b", "a b", "a:b"}) {
    EXPECT_FALSE(IsSafeRelativePath(path)) << path;
  }
}

}  // namespace

}  // namespace firmcaster
