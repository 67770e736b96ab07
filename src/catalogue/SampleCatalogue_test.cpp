// The sample data that catalogue-gen writes: images shaped as the product's are (addresses in
// the MCU's memory, record sizes, the boot loader's gap over the backup area), software
// checksums that follow the flash checksum rule, and output that is the same every time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/CatalogueTables.h"
#include "catalogue/testing/CatalogueTestSupport.h"
#include "catalogue/FileChecks.h"
#include "catalogue/FlashChecksum.h"
#include "catalogue/ImageContainer.h"
#include "record/McuFamily.h"
#include "wire/Crc16.h"
#include "record/UnitRecord.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using catalogue_testing::ReadText;

// Loads the linked pack afresh for each test and offers lookups by key and a flat list of an
// image's records.
class SampleCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, so product data is never
    // measured against the sample's rules.
    if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
    std::string error;
    ASSERT_TRUE(LoadPackCatalogue(LinkedCataloguePack(), false, &catalogue_, &error)) << error;
  }
  const CatalogueEntry& Entry(const char* key) {
    const CatalogueEntry* entry = catalogue_.Find(key);
    EXPECT_NE(entry, nullptr) << key;
    return *entry;
  }
  // Reads records until the reader has no more. Callers check for an empty list before they use
  // front().
  static std::vector<ImageRecord> Records(const CatalogueEntry& entry) {
    std::vector<ImageRecord> records;
    RecordReader reader(entry.data, entry.length);
    ImageRecord record;
    while (reader.Next(&record)) records.push_back(record);
    return records;
  }
  Catalogue catalogue_;
};

TEST_F(SampleCatalogueTest, ProgrammersRunFromTheMcusRamInRecordsOfTheirClass) {
  struct Programmer {
    const char* key;
    uint8_t mcu;
    bool large;
  };
  std::vector<Programmer> programmers;
  for (const ProgrammerRow& row : kProgrammerTable) {
    programmers.push_back({row.small, row.mcu, false});
    if (std::string(row.large) != row.small) programmers.push_back({row.large, row.mcu, true});
  }
  for (const StringsProgrammerRow& row : kStringsProgrammerTable) {
    programmers.push_back({row.key, row.mcu, false});
  }
  ASSERT_EQ(programmers.size(), 34u);
  for (const Programmer& p : programmers) {
    const CatalogueEntry& entry = Entry(p.key);
    const McuFamily* map = HasMcuFamily(p.mcu) ? &McuFamilyOf(p.mcu) : nullptr;
    ASSERT_NE(map, nullptr);
    const std::vector<ImageRecord> records = Records(entry);
    ASSERT_FALSE(records.empty()) << p.key;
    EXPECT_EQ(ReadBig32(entry.data), records.front().address) << p.key << ": start address";
    uint32_t largest = 0;
    for (const ImageRecord& r : records) {
      EXPECT_GE(r.address, map->ramBase) << p.key;
      EXPECT_LE(uint64_t{r.address} + r.length, uint64_t{map->ramBase} + map->ramSize) << p.key;
      largest = std::max<uint32_t>(largest, r.length);
    }
    if (p.large) {
      EXPECT_GT(largest, 128u) << p.key;
      EXPECT_LE(largest, 8192u) << p.key;
    } else {
      EXPECT_LE(largest, 128u) << p.key;
    }
  }
}

TEST_F(SampleCatalogueTest, BootLoadersLeaveExactlyTheBackupAreaOut) {
  for (const BootLoaderRow& row : kBootLoaderTable) {
    const CatalogueEntry& entry = Entry(row.key);
    const McuFamily* map = HasMcuFamily(row.mcu) ? &McuFamilyOf(row.mcu) : nullptr;
    BackupArea backup;
    ASSERT_TRUE(FindBackupArea(row.mcu, &backup)) << row.key;
    const std::vector<ImageRecord> records = Records(entry);
    ASSERT_FALSE(records.empty()) << row.key;
    // Starts in the first flash block, so that the restore step is armed by the first write.
    EXPECT_EQ(records.front().address, map->flashBase) << row.key;
    // Contiguous except for one gap, and that gap is the backup area.
    uint32_t next = records.front().address;
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    for (const ImageRecord& r : records) {
      EXPECT_GE(r.address, next) << row.key << ": records in address order";
      if (r.address > next) gaps.push_back({next, r.address - 1});
      next = r.address + r.length;
    }
    ASSERT_EQ(gaps.size(), 1u) << row.key;
    EXPECT_EQ(gaps[0].first, backup.first) << row.key;
    EXPECT_EQ(gaps[0].second, backup.last) << row.key;
    // Within the first 16 KiB of the bank: no range erase before a boot loader write.
    EXPECT_LE((next - 1) & 0xFFFFFF, 0x4000u) << row.key;
  }
}

TEST_F(SampleCatalogueTest, SoftwareFitsTheFlashAndCarriesItsChecksums) {
  for (const SoftwareRow& row : kSoftwareTable) {
    const CatalogueEntry& entry = Entry(row.key);
    const McuFamily* map = HasMcuFamily(row.mcu) ? &McuFamilyOf(row.mcu) : nullptr;
    ContainerSummary summary;
    std::string error;
    ASSERT_TRUE(ValidateContainer(entry.data, entry.length, &summary, &error)) << error;
    EXPECT_GE(summary.firstAddress, map->flashBase + 0x4000)
        << row.key << ": above the boot loader";
    EXPECT_LT(summary.lastAddress, map->flashBase + map->flashSize) << row.key;
    EXPECT_EQ(summary.largestRecord, 8192u) << row.key;
    // A few hundred KiB; the H8S2145 has 128 KiB of flash in all.
    EXPECT_GE(summary.dataTotal, row.mcu == kMcuH8S2145 ? 64u * 1024 : 200u * 1024) << row.key;
    FlashCheckValues values;
    ASSERT_TRUE(ImageFlashChecksum(entry.data, entry.length, &values)) << row.key;
    EXPECT_EQ(entry.expectedChecksum, values.checksum) << row.key;
    EXPECT_EQ(entry.expectedCheckWord, values.checkWord) << row.key;
  }
  // Every build differs, so no two entries claim the same flash contents.
  EXPECT_NE(Entry("TX3579 transmitter software").expectedChecksum,
            Entry("TX3579 transmitter software, 128 KB EEPROM").expectedChecksum);
}

TEST_F(SampleCatalogueTest, StringsFileHeader) {
  const CatalogueEntry& entry = Entry(kStringsFileKey);
  // Keeps the subtraction below from wrapping and makes sure that something follows the 12-byte
  // header.
  ASSERT_GT(entry.length, 12u);
  // The length field counts the whole file, header included.
  EXPECT_EQ(ReadBig32(entry.data), entry.length);
  EXPECT_EQ(ReadBig16(entry.data + 8), 0x5354);
  // The CRC covers only the bytes after the header, so it does not include its own field.
  const uint16_t crc = Crc16(entry.data + 12, entry.length - 12);
  EXPECT_EQ(entry.data[10], crc & 0xFF);  // low byte first
  EXPECT_EQ(entry.data[11], crc >> 8);
}

TEST_F(SampleCatalogueTest, FieldbusFilesAreMarkedSampleTexts) {
  for (const char* key : {"fieldbus 432 EtherNet/IP EDS", "fieldbus 433 PROFINET GSDML",
                          "fieldbus 434 PROFIBUS GSD", "fieldbus 435 CANopen EDS"}) {
    const CatalogueEntry& entry = Entry(key);
    const std::string text(reinterpret_cast<const char*>(entry.data), entry.length);
    EXPECT_NE(text.find("Orvanex Sample Vendor"), std::string::npos) << key;
    EXPECT_NE(text.find("SAMPLE DATA"), std::string::npos) << key;
    for (char c : text) {
      // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
      // 0x7F.
      ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << key;
    }
  }
  const CatalogueEntry& gsdml = Entry("fieldbus 433 PROFINET GSDML");
  // An XML declaration has to be the very first thing in a file, so not even a blank may precede
  // it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gsdml.data), 5), "<?xml");
}

TEST_F(SampleCatalogueTest, TheGeneratorWritesTheSameDataEveryTime) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path again =
      fs::temp_directory_path() / ("fc-catalogue-again-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(again);
  const std::string command =
      std::string(CATALOGUE_GEN) + " sample " + again.string() + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The manifest lists a SHA-256 for each file, so comparing the two manifests stands in for
  // comparing the files one by one.
  EXPECT_EQ(ReadText(again / "manifest.txt"),
            ReadText(fs::path(CATALOGUE_FOLDER) / "manifest.txt"));
  fs::remove_all(again);
}

}  // namespace

}  // namespace firmcaster
