#include "catalogue/FileChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firmcaster {

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Fletcher-32 as plain ones' complement sums modulo 65535 (0 shown as 0xFFFF when the sums
// started from 0xFFFF and never went back to 0, as the folding form does).
uint32_t ReferenceModulo(const std::vector<uint8_t>& data) {
  uint64_t sum1 = 0xFFFF;
  uint64_t sum2 = 0xFFFF;
  for (size_t i = 0; i < data.size(); i += 2) {
    const uint64_t word = uint64_t{data[i]} << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
    sum1 = (sum1 + word) % 65535;
    sum2 = (sum2 + sum1) % 65535;
  }
  return static_cast<uint32_t>(sum2 << 16 | sum1);
}

uint32_t Normalised(uint32_t value) {
  // 0xFFFF and 0 are the same value in ones' complement.
  uint32_t high = value >> 16;
  uint32_t low = value & 0xFFFF;
  if (high == 0xFFFF) high = 0;
  if (low == 0xFFFF) low = 0;
  return high << 16 | low;
}

TEST(FileChecksTest, FletcherVectorsAndOddLength) {
  EXPECT_EQ(Fletcher32(Bytes("abcdef"), 6), 0x50562A2Du);
  // An odd final byte is the high byte of a word whose low byte is 0.
  const std::string odd = "abcde";
  const std::string padded("abcde\0", 6);
  EXPECT_EQ(Fletcher32(Bytes(odd), odd.size()), Fletcher32(Bytes(padded), padded.size()));
  EXPECT_NE(Fletcher32(Bytes(odd), odd.size()), Fletcher32(Bytes("abcd"), 4));
  EXPECT_EQ(Fletcher32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(FileChecksTest, FletcherFoldingMatchesModularSums) {
  // Long runs of 0xFF words push both sums as high as they go between the folds after every
  // 359 words; lengths around multiples of 359 words meet the fold at the end.
  for (size_t words : {358u, 359u, 360u, 718u, 719u, 5000u}) {
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x5A}}) {
      std::vector<uint8_t> data(2 * words, fill);
      for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<uint8_t>(i);
      EXPECT_EQ(Normalised(Fletcher32(data.data(), data.size())), Normalised(ReferenceModulo(data)))
          << words << " words of " << int(fill);
    }
  }
}

TEST(FileChecksTest, FileCrcIsTheCrcInTransmittedOrder) {
  EXPECT_EQ(FileCrc(Bytes("123456789"), 9), 0x374B);
  EXPECT_EQ(FileCrc(nullptr, 0), 0xFFFF);
}

}  // namespace

}  // namespace firmcaster
