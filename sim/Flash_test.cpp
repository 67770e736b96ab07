#include "Flash.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kLpc1768 = 5;
constexpr uint8_t kLpc4357 = 7;

TEST(Flash, LayoutsCoverTheirFlashWithSectors) {
  for (uint8_t mcu = 1; mcu <= 9; ++mcu) {
    const McuLayout* layout = FindMcuLayout(mcu);
    ASSERT_NE(layout, nullptr) << int(mcu);
    uint64_t total = 0;
    for (const McuLayout::SectorRun& run : layout->sectors) total += uint64_t{run.count} * run.size;
    EXPECT_EQ(total, layout->flashSize) << int(mcu);
    if (layout->backupLength != 0) {
      Flash flash(mcu);
      EXPECT_TRUE(flash.InBootArea(layout->backupFirst)) << int(mcu);
      EXPECT_EQ(flash.SectorOf(layout->backupFirst),
                flash.SectorOf(layout->backupFirst + layout->backupLength - 1))
          << int(mcu);
    }
  }
  EXPECT_EQ(FindMcuLayout(15), nullptr);
  EXPECT_FALSE(Flash(15).Present());
}

TEST(Flash, ProgramsOnlyErasedBytesOutsideTheBootArea) {
  Flash flash(kLpc1768);
  EXPECT_EQ(flash.At(0x10000), 0xFF);
  const Bytes data = {1, 2, 3, 4};
  EXPECT_EQ(flash.Program(0x10000, data.data(), data.size()), Flash::Result::kOk);
  EXPECT_EQ(flash.Read(0x10000, 5), (Bytes{1, 2, 3, 4, 0xFF}));
  // Programming over programmed bytes fails and writes nothing, whatever the order.
  const Bytes other = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(flash.Program(0x0FFFE, other.data(), other.size()), Flash::Result::kNotErased);
  EXPECT_EQ(flash.Read(0x0FFFE, 6), (Bytes{0xFF, 0xFF, 1, 2, 3, 4}));
  // A new run does not help outside the boot area.
  flash.NewRun();
  EXPECT_EQ(flash.Program(0x10000, data.data(), data.size()), Flash::Result::kNotErased);
  EXPECT_EQ(flash.Program(0x7FFFE, other.data(), other.size()), Flash::Result::kOutside);
  // Erasing the sector makes it programmable again.
  EXPECT_EQ(flash.EraseRange(0x10002, 0x10002), 0x8000u);
  EXPECT_EQ(flash.At(0x10000), 0xFF);
  EXPECT_EQ(flash.Program(0x10000, data.data(), data.size()), Flash::Result::kOk);
}

TEST(Flash, FirstWriteIntoABootSectorInARunErasesIt) {
  Flash flash(kLpc1768);
  const Bytes backup(256, 0x5A);
  ASSERT_EQ(flash.Program(0x300, backup.data(), backup.size()), Flash::Result::kOk);
  const Bytes later(16, 0x11);
  ASSERT_EQ(flash.Program(0x1800, later.data(), later.size()), Flash::Result::kOk);
  // The same run: the sector has been erased already, so programmed bytes stay.
  EXPECT_EQ(flash.Program(0x300, backup.data(), 1), Flash::Result::kNotErased);

  // A new run (a boot loader update): the first record erases sector 0 with the backup
  // fields in it; a second sector is untouched until it is written.
  flash.NewRun();
  const Bytes record(0x300, 0x22);
  ASSERT_EQ(flash.Program(0, record.data(), record.size()), Flash::Result::kOk);
  EXPECT_EQ(flash.Read(0x300, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(flash.At(0x1800), 0x11);
  // Written back in time, the backup fields land in the erased gap.
  EXPECT_EQ(flash.Program(0x300, backup.data(), backup.size()), Flash::Result::kOk);
  EXPECT_EQ(flash.At(0x3FF), 0x5A);
  EXPECT_EQ(flash.At(0x1800), 0x11);

  // On the LPC43xx the boot sector is 8 KiB from the bank's base.
  Flash lpc43(kLpc4357);
  ASSERT_EQ(lpc43.Program(0x1A000400, backup.data(), backup.size()), Flash::Result::kOk);
  lpc43.NewRun();
  ASSERT_EQ(lpc43.Program(0x1A000000, record.data(), 16), Flash::Result::kOk);
  EXPECT_EQ(lpc43.At(0x1A000400), 0xFF);
  EXPECT_FALSE(lpc43.InBootArea(0x1A004000));
}

TEST(Flash, SoftwareAreaChecksAndSeal) {
  Flash flash(kLpc1768);
  EXPECT_FALSE(flash.SoftwareChecks());
  EXPECT_TRUE(flash.SoftwareRuns(true));  // not modelled: the bus file's answer stands
  EXPECT_FALSE(flash.SoftwareRuns(false));

  ASSERT_GT(flash.EraseRange(0x4000, 0x4FFF), 0u);
  EXPECT_FALSE(flash.SoftwareRuns(true));  // erased and not sealed
  Bytes image(0x1000, 0xFF);  // with an erased gap from 0x800 to 0xFFE
  std::iota(image.begin(), image.begin() + 0x800, uint8_t{0});
  image[0xFFF] = 0x42;
  ASSERT_EQ(flash.Program(0x4000, image.data(), 0x800), Flash::Result::kOk);
  EXPECT_FALSE(flash.SoftwareWrittenToEnd());
  ASSERT_EQ(flash.Program(0x4FFF, &image[0xFFF], 1), Flash::Result::kOk);
  EXPECT_TRUE(flash.SoftwareWrittenToEnd());
  // The shared checksum rule over the area as the flash holds it.
  EXPECT_EQ(*flash.SoftwareChecks(), firmcaster::FlashChecksum(image.data(), image.size()));
  flash.Seal();
  EXPECT_TRUE(flash.SoftwareRuns(false));
  // A byte programmed into the gap after the seal fails the check at the next start.
  const uint8_t zero = 0;
  ASSERT_EQ(flash.Program(0x4900, &zero, 1), Flash::Result::kOk);
  EXPECT_FALSE(flash.SoftwareRuns(true));
  // Damage (an interrupted or failed write) stops the software until the next seal.
  flash.Seal();
  EXPECT_TRUE(flash.SoftwareRuns(true));
  flash.MarkDamaged();
  EXPECT_FALSE(flash.SoftwareRuns(true));
  EXPECT_TRUE(flash.SoftwareModelled());
}

TEST(Flash, ManufacturingRecordCopies) {
  const Bytes record = MakeManufacturingRecord(100234, 1234, {'A', 'B'});
  ASSERT_EQ(record.size(), kManufacturingRecordSize);
  EXPECT_TRUE(ManufacturingRecordValid(record));
  EXPECT_EQ(ManufacturingRecordSerial(record), 100234u);
  Bytes damaged = record;
  damaged[10] ^= 1;
  EXPECT_FALSE(ManufacturingRecordValid(damaged));
  EXPECT_FALSE(ManufacturingRecordValid(Bytes(40, 0xFF)));

  Flash flash(kLpc1768);
  EXPECT_EQ(flash.MainRecordAddress(), 0x78000u);
  EXPECT_EQ(flash.SecondaryRecordAddress(), 0x7C000u);
  ASSERT_TRUE(flash.WriteRecords(record, damaged));
  EXPECT_EQ(flash.MainRecord(), record);
  EXPECT_EQ(flash.SecondaryRecord(), damaged);
  // Rewriting erases the sector first, so programmed copies can be replaced.
  ASSERT_TRUE(flash.WriteRecords({}, record));
  EXPECT_EQ(flash.MainRecord(), Bytes(40, 0xFF));
  EXPECT_EQ(flash.SecondaryRecord(), record);
}

}  // namespace
}  // namespace sim
