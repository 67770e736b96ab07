#include "catalogue/FileSets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "catalogue/testing/CatalogueTestSupport.h"
#include "wire/Crc16.h"
#include "record/UnitRecord.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

using catalogue_testing::CatalogueTest;
using Bytes = std::vector<uint8_t>;

class FileSetsTest : public CatalogueTest {
 protected:
  // Keeps the table order, so comparing the result with a list checks the order as well as the
  // numbers.
  static std::vector<uint16_t> Numbers(const std::vector<CatalogueFile>& files) {
    std::vector<uint16_t> numbers;
    for (const CatalogueFile& f : files) numbers.push_back(f.fileNumber);
    return numbers;
  }
  // Both ends are included: Range(432, 435) gives four numbers. last must stay below 65535,
  // because n is 16 bits wide and would wrap to 0 before the loop could end.
  static std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> numbers;
    for (uint16_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  }
  // The entry a file's bytes come from.
  static void ExpectFrom(const CatalogueFile& file, const std::string& key) {
    const CatalogueEntry& entry = CatalogueEntryFor(key.c_str());
    // Compares the pointers, not the contents: the file has to refer to the catalogue's own bytes,
    // so a copy with equal bytes would fail here.
    EXPECT_EQ(file.data, entry.data) << key;
    EXPECT_EQ(file.size, entry.length) << key;
  }
};

// The numbers are not contiguous (484 and 487 to 489 are absent), so this is a written-out list
// and not a Range.
const std::vector<uint16_t> kLanguageNumbers = {480, 481, 482, 483, 485, 486, 490};

// Card 647 appears three times because its language set depends on the MCU: LPC2478 has its own
// set, while LPC4357 and the type 0 both expect "display". The two rows of card 648 expect the
// same set for either MCU.
TEST_F(FileSetsTest, FilesByCardInTableOrder) {
  struct Case {
    uint16_t card;
    uint8_t mcu;
    const char* languageSet;    // null: no files
    const char* imageAndFonts;  // "DA1", "DA2" or null
    size_t fonts;
    bool fieldbus;
    bool packed;
  } cases[] = {
      {648, kMcuLpc1768, "transmitter", nullptr, 0, false, false},
      {648, kMcuLpc4078, "transmitter", nullptr, 0, false, false},
      {659, kMcuLpc4337, "TA3", nullptr, 0, false, false},
      {647, kMcuLpc2478, "LPC2478 display", "DA1", 16, true, false},
      {647, kMcuLpc4357, "display", "DA1", 16, true, false},
      {647, 0, "display", "DA1", 16, true, false},
      {653, kMcuLpc4337, "DA2", "DA2", 17, true, true},
      {649, kMcuLpc1768, nullptr, nullptr, 0, false, false},
      {620, kMcuH8S2145, nullptr, nullptr, 0, false, false},
      {677, kMcuStm32H743Bga, nullptr, nullptr, 0, false, false},
  };
  for (const Case& c : cases) {
    const CardFiles files = FilesForCard(c.card, c.mcu);
    const std::string what = std::to_string(c.card) + "/" + std::to_string(c.mcu);
    if (c.languageSet == nullptr) {
      EXPECT_TRUE(files.language.empty()) << what;
    } else {
      // ASSERT stops the test on a wrong list, so the loop below looks up keys just for numbers
      // that are expected to exist.
      ASSERT_EQ(Numbers(files.language), kLanguageNumbers) << what;
      for (const CatalogueFile& f : files.language) {
        ExpectFrom(f, std::string(c.languageSet) + " language " + std::to_string(f.fileNumber));
      }
    }
    EXPECT_EQ(files.hasImage, c.imageAndFonts != nullptr) << what;
    if (c.imageAndFonts != nullptr) {
      EXPECT_EQ(files.image.fileNumber, 256) << what;
      ExpectFrom(files.image, std::string(c.imageAndFonts) + " image 256");
      // Fonts are numbered from 448 without gaps: 16 fonts end at 448 + 16 - 1 = 463, and the 17
      // fonts of card 653 end at 464.
      ASSERT_EQ(Numbers(files.fonts), Range(448, static_cast<uint16_t>(448 + c.fonts - 1))) << what;
      for (const CatalogueFile& f : files.fonts) {
        ExpectFrom(f, std::string(c.imageAndFonts) + " font " + std::to_string(f.fileNumber));
      }
    } else {
      EXPECT_TRUE(files.fonts.empty()) << what;
    }
    EXPECT_EQ(Numbers(files.fieldbus), c.fieldbus ? Range(432, 435) : std::vector<uint16_t>{})
        << what;
    EXPECT_EQ(files.packedResource, c.packed) << what;
  }
  // Both display cards get the same four fieldbus files.
  const CardFiles da1 = FilesForCard(647, kMcuLpc2478);
  const CardFiles da2 = FilesForCard(653, kMcuLpc4337);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(da1.fieldbus[i].data, da2.fieldbus[i].data);
}

TEST_F(FileSetsTest, PackedResourceFileLayout) {
  const Bytes image = {0x11, 0x22, 0x33};
  const Bytes font1 = {0xA0};
  const Bytes font2(300, 0x5C);
  const CatalogueFile imageFile{image.data(), 3, 256};
  const std::vector<CatalogueFile> fonts = {{font1.data(), 1, 448}, {font2.data(), 300, 449}};
  // The 0xEE filling differs from the zero terminator, so a byte written past the returned length
  // shows up.
  Bytes buffer(1000, 0xEE);
  const uint32_t length = PackResourceFile(imageFile, fonts, buffer.data(), 1000);

  // A record is number, size, data and CRC, which makes 8 bytes more than the data. The three
  // records take 3 + 8, 1 + 8 and 300 + 8 bytes, 328 in all, and the terminator brings the length
  // to 330.
  Bytes expected = {0x01, 0x00, 0, 0, 0, 3, 0x11, 0x22, 0x33};
  uint16_t crc = Crc16(image.data(), 3);
  // The CRC goes in low byte first, unlike the big-endian number and size before it.
  expected.push_back(crc & 0xFF);
  expected.push_back(crc >> 8);
  expected.insert(expected.end(), {0x01, 0xC0, 0, 0, 0, 1, 0xA0});
  crc = Crc16(font1.data(), 1);
  expected.push_back(crc & 0xFF);
  expected.push_back(crc >> 8);
  // 449 is 0x01C1 and the size 300 is 0x0000012C, which exercises more than the lowest size byte.
  expected.insert(expected.end(), {0x01, 0xC1, 0, 0, 0x01, 0x2C});
  expected.insert(expected.end(), font2.begin(), font2.end());
  crc = Crc16(font2.data(), 300);
  expected.push_back(crc & 0xFF);
  expected.push_back(crc >> 8);
  expected.insert(expected.end(), {0, 0});  // terminator
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
  EXPECT_EQ(buffer[length], 0xEE);  // nothing written beyond
  EXPECT_EQ(Output(),
            "-- image file: $0100(3)\r\n-- font file: $01C0(1)\r\n"
            "-- font file: $01C1(300)\r\n");

  // The terminator needs two free bytes; records that fill the buffer exactly, or leave one
  // byte, end without it.
  const uint32_t records = length - 2;
  // The capacities are 328, 329 and 330. The first two return 328 and the third 330, and none of
  // them is an error, since the records themselves fit.
  for (uint32_t capacity : {records, records + 1, records + 2}) {
    // The four extra bytes lie outside the capacity passed on, so tight[capacity] can be read as a
    // guard byte.
    Bytes tight(capacity + 4, 0xEE);
    const uint32_t used = PackResourceFile(imageFile, fonts, tight.data(), capacity);
    EXPECT_EQ(used, capacity < records + 2 ? records : records + 2) << capacity;
    EXPECT_EQ(tight[capacity], 0xEE) << capacity;
  }
}

TEST_F(FileSetsTest, AResourceFileThatDoesNotFitStopsBeforeAnythingIsSent) {
  // The fonts of a card 653 that outgrow the 4 MiB work buffer.
  const Bytes big(1500000, 0x42);
  const CardFiles real = FilesForCard(653, kMcuLpc4337);
  CardFiles oversized = real;
  // Two of these records take 3,000,016 bytes, which leaves at most 1,194,288 of the 4,194,304 for
  // the third. The output must therefore announce $01C2 before the error: a file is announced
  // first and its fit tested afterwards.
  oversized.fonts = {
      {big.data(), 1500000, 448}, {big.data(), 1500000, 449}, {big.data(), 1500000, 450}};
  EXPECT_EQ(FatalExitCode([&] { BuildPackedResourceFile(oversized); }), 1);
  EXPECT_THAT(Output(),
              ContainsRegex("-- font file: \\$01C1\\(1500000\\).*-- font file: \\$01C2\\(1500000\\).*"
                            "Fatal Error: Cannot update unit resource file - too large"));
  // A record one byte too long for what is left, in a small buffer.
  const Bytes image = {1, 2, 3};
  const CatalogueFile imageFile{image.data(), 3, 256};
  const std::vector<CatalogueFile> fonts = {{image.data(), 3, 448}};
  Bytes buffer(64);
  ClearOutput();
  // Each record needs 3 + 8 = 11 bytes. A capacity of 21 holds the image and leaves 10 for the
  // font, one too few. The real buffer has 64 bytes.
  EXPECT_EQ(FatalExitCode([&] { PackResourceFile(imageFile, fonts, buffer.data(), 11 + 10); }), 1);
  EXPECT_THAT(Output(), HasSubstr("Fatal Error: Cannot update unit resource file - too large"));
  // The image record is checked too: it must never run past the buffer.
  ClearOutput();
  EXPECT_EQ(FatalExitCode([&] { PackResourceFile(imageFile, {}, buffer.data(), 10); }), 1);
  EXPECT_THAT(Output(), ContainsRegex("-- image file: \\$0100\\(3\\).*Fatal Error: Cannot update "
                                      "unit resource file - too large"));
}

TEST_F(FileSetsTest, Card653ResourceFileIsComplemented) {
  const CardFiles files = FilesForCard(653, kMcuLpc4337);
  const std::span<uint8_t> packed = BuildPackedResourceFile(files);
  // Starts with the 2 terminator bytes; each file then adds its size plus 8 for number, size field
  // and CRC.
  uint32_t expectedLength = 2;
  expectedLength += files.image.size + 8;
  for (const CatalogueFile& f : files.fonts) expectedLength += f.size + 8;
  ASSERT_EQ(packed.size(), expectedLength);
  // Works on a copy, because the checks further down still need the complemented bytes in the work
  // buffer.
  Bytes plain(packed.begin(), packed.end());
  ComplementBytes(plain.data(), plain.size());
  // First record: file 256 and the image's size, then the image bytes.
  EXPECT_EQ(plain[0], 0x01);
  EXPECT_EQ(plain[1], 0x00);
  EXPECT_EQ(
      uint32_t{plain[2]} << 24 | uint32_t{plain[3]} << 16 | uint32_t{plain[4]} << 8 | plain[5],
      files.image.size);
  // The data start at offset 6, after the 2-byte number and the 4-byte size.
  EXPECT_TRUE(std::equal(files.image.data, files.image.data + files.image.size, plain.begin() + 6));
  EXPECT_EQ(plain[plain.size() - 1], 0);
  EXPECT_EQ(plain[plain.size() - 2], 0);
  EXPECT_EQ(packed[packed.size() - 1], 0xFF);  // the terminator, complemented
  // Complementing twice restores the plain form for update file 260.
  ComplementBytes(packed.data(), packed.size());
  // Changes the work buffer in place through the span; the result must equal the copy that was
  // complemented separately.
  EXPECT_EQ(Bytes(packed.begin(), packed.end()), plain);
}

TEST_F(FileSetsTest, StringsFileComesFromTheCatalogue) {
  const CatalogueFile strings = StringsFile();
  // Like the card files, the strings file must point at the catalogue entry's own bytes.
  ExpectFrom(strings, kStringsFileKey);
}

}  // namespace

}  // namespace firmcaster
