#include "catalogue/ImageContainer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firmcaster {

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct Record {
  uint32_t address;
  uint32_t length;  // as stored; the data are that long unless cut
};

// Neither total nor length is checked against the limits. The data bytes count up from the low
// byte of the record's address, so a record at 0x2000 holds 00, 01, 02 and so on.
Bytes Container(uint32_t start, uint32_t total, const std::vector<Record>& records,
                bool endMarker = true) {
  Bytes out;
  Put(&out, start, 4);
  Put(&out, total, 4);
  for (const Record& r : records) {
    Put(&out, r.address, 4);
    Put(&out, r.length, 2);
    for (uint32_t i = 0; i < r.length; ++i) out.push_back(static_cast<uint8_t>(r.address + i));
  }
  if (endMarker) Put(&out, 0xFFFFFFFF, 4);
  return out;
}

TEST(ImageContainerTest, ReadsRecordsInStoredOrder) {
  const Bytes image =
      Container(0x10000400, 8192 + 1 + 128, {{0x2000, 8192}, {0x0000, 1}, {0x1000, 128}});
  ContainerSummary summary;
  std::string error;
  ASSERT_TRUE(ValidateContainer(image.data(), image.size(), &summary, &error)) << error;
  EXPECT_EQ(summary.startAddress, 0x10000400u);
  EXPECT_EQ(summary.dataTotal, 8321u);
  EXPECT_EQ(summary.recordCount, 3u);
  EXPECT_EQ(summary.largestRecord, 8192u);
  EXPECT_EQ(summary.firstAddress, 0x2000u);
  // The last byte of the last stored record: 0x1000 + 128 - 1 = 0x107F. It is not the highest
  // address, as the first record reaches 0x3FFF.
  EXPECT_EQ(summary.lastAddress, 0x107Fu);
  RecordReader reader(image.data(), image.size());
  ImageRecord record;
  std::vector<uint32_t> addresses;
  while (reader.Next(&record)) {
    addresses.push_back(record.address);
    EXPECT_EQ(record.data[0], static_cast<uint8_t>(record.address));
  }
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x2000, 0x0000, 0x1000}));
}

TEST(ImageContainerTest, DamagedContainersAreRejectedWithTheirFault) {
  const Bytes good = Container(0, 300, {{0x100, 200}, {0x200, 100}});
  struct Case {
    const char* name;
    Bytes image;
    const char* fault;
  };
  Bytes cut = good;
  cut.resize(good.size() - 4);  // end marker gone
  Bytes cutRecord = good;
  // Keeps the 8-byte header, the 6-byte record header and 150 of the 200 data bytes.
  cutRecord.resize(8 + 6 + 150);  // inside the first record's data
  Bytes trailing = good;
  trailing.push_back(0);
  // The cut lengths choose which check fires. 7 bytes miss the container header; 8 leave nothing
  // where an address or marker is due; 12 leave a readable address but no record length.
  const Case cases[] = {
      {"no end marker", cut, "end marker missing"},
      {"record cut short", cutRecord, "runs past the end"},
      {"header only", Bytes(good.begin(), good.begin() + 8), "end marker missing"},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 7), "too short"},
      {"length 0", Container(0, 0, {{0x100, 0}}), "outside 1 to 8192"},
      {"length 8193", Container(0, 8193, {{0x100, 8193}}), "outside 1 to 8192"},
      {"wrong data total", Container(0, 301, {{0x100, 200}, {0x200, 100}}), "data total"},
      {"bytes after the end marker", trailing, "after the end marker"},
      {"half a record header", Bytes(good.begin(), good.begin() + 12), "cut short"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ValidateContainer(c.image.data(), c.image.size(), nullptr, &error)) << c.name;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(ValidateContainer(good.data(), good.size(), nullptr, &error)) << error;
  // The largest length allowed, the counterpart of the rejected 8193.
  const Bytes maximal = Container(0, 8192, {{0, 8192}});
  EXPECT_TRUE(ValidateContainer(maximal.data(), maximal.size(), nullptr, &error)) << error;
}

}  // namespace

}  // namespace firmcaster
