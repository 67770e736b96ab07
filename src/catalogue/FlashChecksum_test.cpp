#include "catalogue/FlashChecksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/FileChecks.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the lowest bytes of value, highest first: Put(&image, 0x4000, 4) appends 00 00 40 00.
void Put(Bytes* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AddRecord(Bytes* image, uint32_t address, const Bytes& data) {
  Put(image, address, 4);
  Put(image, static_cast<uint32_t>(data.size()), 2);
  image->insert(image->end(), data.begin(), data.end());
}

// What a unit reports for a software area holding "123456789": the checksum reads the area
// as big-endian words (the odd last byte the high byte of a word), the check word is the
// CRC-16/MODBUS value itself (0x4B37), not the byte order it travels in (0x374B).
TEST(FlashChecksumTest, ValuesAUnitReportsForItsSoftwareArea) {
  const std::string text = "123456789";
  const Bytes flash(text.begin(), text.end());
  const FlashCheckValues values = FlashChecksum(flash.data(), flash.size());
  EXPECT_EQ(values.checksum, 0x09DF09D5u);
  EXPECT_EQ(values.checkWord, 0x4B37u);
  EXPECT_NE(values.checkWord, FileCrc(flash.data(), flash.size()));
}

TEST(FlashChecksumTest, ImageSpanIsErasedFlashWithRecordsLaidInOrder) {
  // Records out of address order, a gap, and a later record over an earlier one.
  Bytes image;
  Put(&image, 0x4000, 4);
  Put(&image, 4 + 2 + 2, 4);
  AddRecord(&image, 0x4006, {0xA1, 0xA2, 0xA3, 0xA4});
  AddRecord(&image, 0x4000, {0xB1, 0xB2});
  AddRecord(&image, 0x4007, {0xC1, 0xC2});
  Put(&image, 0xFFFFFFFF, 4);

  uint32_t first = 0;
  Bytes span;
  ASSERT_TRUE(ImageFlashSpan(image.data(), image.size(), &first, &span));
  EXPECT_EQ(first, 0x4000u);
  // The span covers 0x4000 to 0x4009. Addresses 0x4002 to 0x4005 are in no record and stay 0xFF;
  // the last record replaces A2 and A3 at 0x4007 and 0x4008.
  EXPECT_EQ(span, (Bytes{0xB1, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 0xC1, 0xC2, 0xA4}));
  FlashCheckValues values;
  ASSERT_TRUE(ImageFlashChecksum(image.data(), image.size(), &values));
  EXPECT_EQ(values, FlashChecksum(span.data(), span.size()));
}

TEST(FlashChecksumTest, NoSpanForDamagedEmptyOrScatteredImages) {
  // This container is valid, with a data total of 0 that matches, so it is refused for its record
  // count alone.
  Bytes empty;
  Put(&empty, 0, 4);
  Put(&empty, 0, 4);
  Put(&empty, 0xFFFFFFFF, 4);
  Bytes scattered;
  Put(&scattered, 0, 4);
  Put(&scattered, 2, 4);
  AddRecord(&scattered, 0x00000000, {1});
  AddRecord(&scattered, 0x08000000, {2});  // 128 MiB apart
  Put(&scattered, 0xFFFFFFFF, 4);
  Bytes damaged = scattered;
  // Leaves three bytes of the end marker, too few for the reader to take another address.
  damaged.pop_back();
  uint32_t first = 0;
  Bytes span;
  EXPECT_FALSE(ImageFlashSpan(empty.data(), empty.size(), &first, &span));
  EXPECT_FALSE(ImageFlashSpan(scattered.data(), scattered.size(), &first, &span));
  EXPECT_FALSE(ImageFlashSpan(damaged.data(), damaged.size(), &first, &span));
}

}  // namespace

}  // namespace firmcaster
