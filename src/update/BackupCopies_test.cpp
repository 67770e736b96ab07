#include "update/BackupCopies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "update/ManufacturingFields.h"
#include "update/McuFlash.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Pattern;
using update_testing::Record;
using update_testing::UpdateTest;

constexpr uint32_t kSerial = 100605;
constexpr uint16_t kCard = 648;

BackupCopy CopyOf(uint32_t serial, const Bytes& fields, bool open = false) {
  BackupCopy copy;
  copy.card = kCard;
  copy.serial = serial;
  copy.mcu = kMcuLpc1768;
  copy.first = 0x300;
  copy.length = static_cast<int32_t>(fields.size());
  copy.open = open;
  std::copy(fields.begin(), fields.end(), copy.bytes);
  return copy;
}

// A copy's file read back is the copy; a file damaged in any way, cut short or grown, is
// none.
TEST(BackupCopyFile, ReadsBackWhatWasWrittenAndRefusesAnyDamage) {
  const BackupCopy copy = CopyOf(kSerial, Pattern(256, 7), true);
  const std::vector<uint8_t> file = EncodeBackupCopy(copy);
  BackupCopy read;
  ASSERT_TRUE(ParseBackupCopy(file, &read));
  EXPECT_EQ(read.card, kCard);
  EXPECT_EQ(read.serial, kSerial);
  EXPECT_EQ(read.mcu, kMcuLpc1768);
  EXPECT_EQ(read.first, 0x300u);
  EXPECT_EQ(read.length, 256);
  EXPECT_TRUE(read.open);
  EXPECT_EQ(Bytes(read.bytes, read.bytes + 256), Pattern(256, 7));

  for (size_t at : {size_t{0}, size_t{9}, size_t{12}, size_t{100}, file.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = file;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(ParseBackupCopy(damaged, &read));
  }
  std::vector<uint8_t> shorter(file.begin(), file.end() - 1);
  EXPECT_FALSE(ParseBackupCopy(shorter, &read));
  std::vector<uint8_t> longer = file;
  longer.push_back(0);
  EXPECT_FALSE(ParseBackupCopy(longer, &read));
  EXPECT_FALSE(ParseBackupCopy({}, &read));
}

// The area needs the copy when blocks of it are erased that the copy holds, and only when
// every other block is the copy's: a unit holding other fields is never overwritten.
TEST(BackupCopyFile, AreaNeedsRestoreOnlyWhereItWasErased) {
  const Bytes fields = Pattern(256, 3);
  Bytes half = fields;
  std::fill(half.begin() + 128, half.end(), 0xFF);
  Bytes firstErased = fields;
  std::fill(firstErased.begin(), firstErased.begin() + 128, 0xFF);
  Bytes other = Pattern(256, 4);
  Bytes otherHalf = other;
  std::fill(otherHalf.begin() + 128, otherHalf.end(), 0xFF);
  Bytes copyHalf = fields;  // fields in the first block only, the second erased
  std::fill(copyHalf.begin() + 128, copyHalf.end(), 0xFF);
  struct Case {
    const char* name;
    Bytes area;
    Bytes copy;
    bool restore;
  };
  const Case cases[] = {
      {"erased", Bytes(256, 0xFF), fields, true},
      {"second block erased", half, fields, true},
      {"first block erased", firstErased, fields, true},
      {"intact", fields, fields, false},
      {"other fields", other, fields, false},
      {"other fields, half erased", otherHalf, fields, false},
      {"copy erased where the area is", half, copyHalf, false},
      {"erased copy", Bytes(256, 0xFF), Bytes(256, 0xFF), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AreaNeedsRestore(c.area.data(), c.copy.data(), 256), c.restore);
  }
}

class BackupCopiesTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningProgrammer();
    char pattern[] = "/tmp/firmcaster-backups-XXXXXX";
    folder = mkdtemp(pattern);
    folder += "/UnitBackups";
    unit.mcuType = kMcuLpc1768;
    unit.cardNumber = kCard;
    record.McuType = kMcuLpc1768;
    record.CardNumber = kCard;
    record.SerialNumber = kSerial;
    record.PreserveBackupFields = true;
    record.BufferSize = 8192;
    unit.programmerBufferSize = 8192;
    bus.Rebuild();
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
    UpdateTest::TearDown();
  }
  std::string FileOf(uint32_t serial) const { return BackupCopyFile(folder, kCard, serial); }
  // The copy on disk, or a copy with serial 0 when there is none that reads.
  BackupCopy OnDisk(uint32_t serial) const {
    BackupCopy copy;
    std::ifstream in(FileOf(serial), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (!ParseBackupCopy(bytes, &copy)) copy.serial = 0;
    return copy;
  }
  void Save(const BackupCopy& copy) {
    std::string failure;
    ASSERT_TRUE(SaveBackupCopy(folder, copy, &failure)) << failure;
  }
  // The unit's area read as an update reads it, then kept.
  KeptFields ReadAndKeep(bool bootLoaderWrite) {
    EXPECT_TRUE(ReadBackupFields(record));
    return KeepBackupFields(folder, record, bootLoaderWrite);
  }
  // A boot loader write as the update makes it, with the restore step.
  void WriteBootLoader() {
    const Bytes image = Container(0, boot);
    ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFields));
  }
  Bytes Area() { return bus.Direct().McuFlash().Read(0x300, 256); }

  std::string folder;
  const std::vector<Record> boot = {{0x000, Pattern(0x300, 1)}, {0x400, Pattern(0x400, 2)}};
  const Bytes fields = Pattern(256, 42);
};

// Before a boot loader write the area is saved, marked open, and marked finished after it;
// a unit that a later run finds erased (all of it, or the block after the first) gets the
// copy back through that run's boot loader write, and says so.
TEST_F(BackupCopiesTest, CopySavedBeforeTheBootSectorAndWrittenBackIntoAnErasedArea) {
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  KeptFields kept = ReadAndKeep(true);
  EXPECT_FALSE(kept.restore);
  EXPECT_EQ(kept.serial, kSerial);
  BackupCopy saved = OnDisk(kSerial);
  ASSERT_EQ(saved.serial, kSerial);
  EXPECT_TRUE(saved.open);
  EXPECT_EQ(Bytes(saved.bytes, saved.bytes + 256), fields);
  WriteBootLoader();
  CloseBackupCopy(kept);
  EXPECT_FALSE(OnDisk(kSerial).open);
  EXPECT_EQ(Area(), fields);

  for (const size_t erasedFrom : {size_t{0}, size_t{128}}) {
    SCOPED_TRACE(erasedFrom);
    bus.Rebuild();
    Bytes left = fields;
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(erasedFrom), left.end(), 0xFF);
    ASSERT_TRUE(PresetFlash(0x300, left.data(), left.size()));
    ClearOut();
    kept = ReadAndKeep(false);
    EXPECT_TRUE(kept.restore);
    EXPECT_TRUE(Shows("Restoring backup fields of unit 100605 from " + FileOf(kSerial) + "\r\n"))
        << Out();
    EXPECT_TRUE(OnDisk(kSerial).open);  // until the fields are back
    WriteBootLoader();
    CloseBackupCopy(kept);
    EXPECT_EQ(Area(), fields);
    EXPECT_TRUE(FlashHolds(boot));
    EXPECT_FALSE(OnDisk(kSerial).open);
  }
}

// An erased area never gets a copy that is damaged or belongs to another unit, even in a
// file under this unit's name; the file is left as it was.
TEST_F(BackupCopiesTest, DamagedOrForeignCopyIsNeverWrittenIntoTheUnit) {
  BackupCopy otherCard = CopyOf(kSerial, fields);
  otherCard.card = 649;
  BackupCopy otherSerial = CopyOf(kSerial + 1, fields);
  BackupCopy otherMcu = CopyOf(kSerial, fields);
  otherMcu.mcu = kMcuLpc4078;
  std::vector<uint8_t> damaged = EncodeBackupCopy(CopyOf(kSerial, fields));
  damaged[40] ^= 1;
  const std::vector<std::vector<uint8_t>> files = {
      EncodeBackupCopy(otherCard), EncodeBackupCopy(otherSerial), EncodeBackupCopy(otherMcu),
      damaged};
  for (const std::vector<uint8_t>& file : files) {
    bus.Rebuild();
    std::filesystem::create_directories(folder);
    std::ofstream(FileOf(kSerial), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ClearOut();
    const KeptFields kept = ReadAndKeep(true);
    EXPECT_FALSE(kept.restore);
    EXPECT_TRUE(Shows("-- backup copy not used (damaged, or not this unit's): " + FileOf(kSerial)))
        << Out();
    std::ifstream in(FileOf(kSerial), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>()),
              file);
    WriteBootLoader();
    EXPECT_EQ(Area(), Bytes(256, 0xFF));
  }
}

// A unit found in its boot loader reports serial number 0: the copy whose fields its area
// holds names it, or, with the area erased, the one copy left open by the run that was
// interrupted. Two candidates, or none, leave it unknown.
TEST_F(BackupCopiesTest, SerialNumberOfAUnitInItsBootLoaderComesFromItsCopy) {
  record.SerialNumber = 0;
  const Bytes otherFields = Pattern(256, 43);
  Save(CopyOf(200001, otherFields));
  Save(CopyOf(kSerial, fields));
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  EXPECT_EQ(ReadAndKeep(false).serial, kSerial);

  bus.Rebuild();  // erased: no copy is open
  EXPECT_EQ(ReadAndKeep(true).serial, 0u);
  EXPECT_TRUE(Shows("-- no backup copy kept: the unit's serial number is not known")) << Out();

  Save(CopyOf(kSerial, fields, true));
  const KeptFields kept = ReadAndKeep(true);
  EXPECT_EQ(kept.serial, kSerial);
  EXPECT_TRUE(kept.restore);

  Save(CopyOf(200001, otherFields, true));  // two interrupted units of the card
  EXPECT_EQ(ReadAndKeep(true).serial, 0u);
}

// A copy that cannot be saved keeps the boot sector from being touched.
TEST_F(BackupCopiesTest, CopyThatCannotBeSavedEndsTheRunBeforeABootLoaderWrite) {
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  std::ofstream(folder) << "a file where the folder should be";
  ASSERT_TRUE(ReadBackupFields(record));
  EXPECT_TRUE(fatal_testing::FatalExitCode([&] {
                KeepBackupFields(folder, record, true);
              }).has_value());
  EXPECT_TRUE(RawOut().find("Unable to save the backup fields to " + FileOf(kSerial)) !=
              std::string::npos)
      << RawOut();
  // Without a boot loader write the update goes on.
  EXPECT_FALSE(KeepBackupFields(folder, record, false).saved);
}

}  // namespace

}  // namespace firmcaster
