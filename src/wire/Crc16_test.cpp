#include "wire/Crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace firmcaster {

namespace {

TEST(Crc16, PublishedCheckValues) {
  // CRC-16/MODBUS catalogue check value.
  const char* check = "123456789";
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check), std::strlen(check)), 0x4B37);
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
  // Modbus RTU "read holding registers" request 01 03 00 00 00 0A goes out with CRC C5 CD.
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(Crc16(request, sizeof request), 0xCDC5);
}

TEST(Crc16, FrameWithItsCrcLowByteFirstChecksToZero) {
  std::vector<uint8_t> frame = {0x01, 0x41, 0x00};
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(Crc16(frame.data(), frame.size()), 0x0000);
  frame[1] ^= 0x01;
  EXPECT_NE(Crc16(frame.data(), frame.size()), 0x0000);
}

TEST(Crc16, ByteByByteEqualsWholeBuffer) {
  const uint8_t data[] = {0xF0, 0x45, 0x10, 0x15, 0xFF, 0x00};
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = CrcUpdate(crc, b);
  EXPECT_EQ(crc, Crc16(data, sizeof data));
  // Continuing from a partial result gives the same value as one pass.
  EXPECT_EQ(Crc16(data + 3, 3, Crc16(data, 3)), crc);
}

}  // namespace

}  // namespace firmcaster
