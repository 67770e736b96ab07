// The update files a unit applies when it starts, sim::Unit driven with packets in and
// replies out: what its flash, its records and its files hold afterwards.
#include "UpdateFiles.h"

#include <gtest/gtest.h>

#include "StateDump.h"
#include "TestBytes.h"
#include "Unit.h"
#include "catalogue/FileChecks.h"
#include "catalogue/FlashCheckValues.h"
#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {
namespace {

using namespace test_bytes;

constexpr uint32_t kBackup = 0x300;        // LPC4078 backup area, 256 bytes
constexpr uint32_t kLastSector = 0x78000;  // LPC4078 last sector: the manufacturing record

Bytes Rpc(uint8_t address, uint8_t code, const Bytes& data = {}) {
  return Cat({{address, 0x45, 0x10, code}, data});
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// An image container: start, data total, the records, the end marker.
Bytes Container(const std::vector<ImageRecord>& records, uint32_t start = 0) {
  uint32_t total = 0;
  for (const ImageRecord& r : records) total += static_cast<uint32_t>(r.data.size());
  Bytes c = Cat({W32(start), W32(total)});
  for (const ImageRecord& r : records) {
    c = Cat({c, W32(r.address), W16(static_cast<uint32_t>(r.data.size())), r.data});
  }
  return Cat({c, W32(0xFFFFFFFF)});
}

// The update file of a boot loader or software container: the 32-bit checksum trailer,
// most significant byte first.
Bytes WithChecksum(const Bytes& container) {
  return Cat({container, W32(Fletcher32(container.data(), container.size()))});
}

// The update file of a programmer container: the CRC-16 trailer, low byte first.
Bytes WithCrc16(const Bytes& container) {
  const uint16_t crc = Crc16(container.data(), container.size());
  return Cat({container, {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}});
}

// The flash bytes a span of records leaves: erased flash with the records laid in order.
Bytes Laid(const std::vector<ImageRecord>& records, uint32_t first, uint32_t last) {
  Bytes area(last - first + 1, 0xFF);
  for (const ImageRecord& r : records) {
    std::copy(r.data.begin(), r.data.end(), area.begin() + (r.address - first));
  }
  return area;
}

// A TA1 transmitter (LPC4078) in its software 6.05r02, boot loader release 18, with a
// manufacturing record and its backup fields in flash; it is to become 6.11r04.
UnitConfig Transmitter() {
  UnitConfig c;
  c.cardNumber = 648;
  c.circuitCode = 6;
  c.mcuType = 4;
  c.softwareVersion = 605;
  c.softwareRelease = 2;
  c.givenSoftwareVersion = 611;
  c.givenSoftwareRelease = 4;
  c.modbusAddress = 5;
  c.unitFlags = 0x01;
  c.bootLoaderVersion = 3;
  c.bootLoaderRelease = 18;
  c.checksum = 0x11112222;
  c.checkWord = 0x3333;
  c.serialNumber = 100605;
  c.manufacturingMain = MakeManufacturingRecord(100605, 1234, Text("main"));
  c.manufacturingSecondary = MakeManufacturingRecord(100605, 1234, Text("second"));
  c.rates = {19200, 115200};
  c.restartMs = 100;
  return c;
}

const Bytes kBackupFields = Pattern(256, 0x42);

// The catalogue-like boot loader: first 16 KiB but for the backup area.
const std::vector<ImageRecord> kBootLoader = {
    {0x0000, Pattern(0x300, 1)}, {0x0400, Pattern(0x1C00, 2)}, {0x2000, Pattern(0x1000, 3)}};
const std::vector<ImageRecord> kSoftware = {{0x4000, Pattern(0x2000, 4)},
                                            {0x6000, Pattern(0x1801, 5)}};

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(Transmitter()); }

  void Build(const UnitConfig& config) {
    UnitConfig withBackup = config;
    withBackup.backupFields = kBackupFields;
    unit_ = std::make_unique<Unit>(withBackup, true, 0);
  }

  void Place(uint8_t drive, uint16_t number, const Bytes& data) {
    unit_->Files().Files().Create(drive, number).data = data;
  }

  // Reset (0x32) in the software, then the time the restart takes (the update files'
  // time included).
  void Restart() {
    ASSERT_EQ(unit_->Handle(Rpc(5, 0x32), now_), Rpc(5, 0x32));
    AwaitStart();
  }

  void AwaitStart() {
    for (int i = 0; i < 100 && !unit_->Online(); ++i) unit_->Advance(now_ += 50);
    ASSERT_TRUE(unit_->Online());
  }

  // ReadAdvancedInfo: software version and release, boot loader release, checksum, check
  // word, boot flags (the third optional byte).
  struct Reported {
    uint16_t version;
    uint8_t release;
    uint8_t bootRelease;
    uint32_t checksum;
    uint16_t checkWord;
    uint8_t bootFlags;
  };
  Reported Report() {
    const std::optional<Bytes> r = unit_->Handle(Rpc(5, 0x14), now_);
    EXPECT_TRUE(r);
    if (!r) return {};
    const Bytes& b = *r;
    return {static_cast<uint16_t>(b[15] << 8 | b[16]),
            b[17],
            b[8],
            uint32_t{b[25]} << 24 | uint32_t{b[26]} << 16 | uint32_t{b[27]} << 8 | b[28],
            static_cast<uint16_t>(b[29] << 8 | b[30]),
            b[39]};
  }

  Bytes FlashBytes(uint32_t address, size_t n) const { return unit_->McuFlash().Read(address, n); }
  uint32_t FlashCrc() const {
    const Bytes all = FlashBytes(0, 0x80000);
    return Crc32(all.data(), all.size());
  }
  bool HasFile(uint8_t drive, uint16_t number) {
    return unit_->Files().Files().Find(drive, number) != nullptr;
  }

  std::unique_ptr<Unit> unit_;
  uint64_t now_ = 0;
};

TEST_F(UpdateFilesTest, BootLoaderAndSoftwareAreProgrammedAtTheNextStart) {
  const Bytes mainRecord = unit_->McuFlash().MainRecord();
  const Bytes secondaryRecord = unit_->McuFlash().SecondaryRecord();
  // Old bytes in a sector the software reaches, beyond its last record.
  ASSERT_EQ(unit_->McuFlash().Program(0x7F00, Pattern(16, 8).data(), 16), Flash::Result::kOk);
  Place(1, 258, WithChecksum(Container(kBootLoader)));
  Place(1, 259, WithChecksum(Container(kSoftware, 0x4000)));
  Restart();

  EXPECT_EQ(unit_->Mode(), UnitMode::kSoftware);
  for (const auto* image : {&kBootLoader, &kSoftware}) {
    for (const ImageRecord& r : *image) EXPECT_EQ(FlashBytes(r.address, r.data.size()), r.data);
  }
  // The unit keeps its backup fields and both manufacturing record copies.
  EXPECT_EQ(FlashBytes(kBackup, 256), kBackupFields);
  EXPECT_EQ(unit_->McuFlash().MainRecord(), mainRecord);
  EXPECT_EQ(unit_->McuFlash().SecondaryRecord(), secondaryRecord);
  // Erased sectors: what the software's last record leaves of its sector is 0xFF.
  EXPECT_EQ(FlashBytes(0x7801, 0x7FF), Bytes(0x7FF, 0xFF));

  // It reports the new software, the checks of its software area, the new boot loader
  // release, and neither "no software" nor "check failed".
  const Bytes area = Laid(kSoftware, 0x4000, 0x7800);
  const FlashCheckValues expected = FlashChecksum(area.data(), area.size());
  const Reported r = Report();
  EXPECT_EQ(r.version, 611);
  EXPECT_EQ(r.release, 4);
  EXPECT_EQ(r.bootRelease, 23);
  EXPECT_EQ(r.checksum, expected.checksum);
  EXPECT_EQ(r.checkWord, expected.checkWord);
  EXPECT_EQ(r.bootFlags & 0x05, 0);

  // The files are used up.
  EXPECT_FALSE(HasFile(1, 258));
  EXPECT_FALSE(HasFile(1, 259));
  const std::vector<UpdateFileOutcome>& outcomes = unit_->UpdateFileOutcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].number, 258);
  EXPECT_EQ(outcomes[1].number, 259);
  EXPECT_TRUE(outcomes[0].applied && outcomes[1].applied);
  const std::vector<std::string> notes = unit_->TakeNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "update file 1:258 applied: boot loader programmed, release 23");
  EXPECT_EQ(notes[1].rfind("update file 1:259 applied: software programmed", 0), 0u) << notes[1];
}

TEST_F(UpdateFilesTest, TheBootLoaderGoesInBeforeTheSoftware) {
  // A boot loader container that also writes into the software's first sector: the
  // software, applied after it, must end up on top and run.
  std::vector<ImageRecord> bootLoader = kBootLoader;
  bootLoader.push_back({0x4000, Pattern(64, 9)});
  Place(1, 259, WithChecksum(Container(kSoftware, 0x4000)));
  Place(1, 258, WithChecksum(Container(bootLoader)));
  Restart();
  EXPECT_EQ(FlashBytes(0x4000, 0x2000), kSoftware[0].data);
  EXPECT_TRUE(unit_->HasSoftware());
  EXPECT_EQ(Report().version, 611);
}

TEST_F(UpdateFilesTest, ADamagedFileIsRefusedAndNothingOfItProgrammed) {
  const Bytes good = Container(kSoftware, 0x4000);
  Bytes badTrailer = WithChecksum(good);
  badTrailer[100] ^= 0x01;
  Bytes swappedTrailer = good;  // the checksum least significant byte first
  const uint32_t sum = Fletcher32(good.data(), good.size());
  for (int i = 0; i < 4; ++i) swappedTrailer.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  Bytes badTotal = good;
  badTotal[7] ^= 0x01;
  Bytes noEndMarker(good.begin(), good.end() - 4);
  Bytes zeroLength = Cat({W32(0x4000), W32(0), W32(0x4000), W16(0), W32(0xFFFFFFFF)});
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  };
  const Case cases[] = {
      {"a byte changed", badTrailer, "bad checksum trailer"},
      {"trailer in the wrong order", swappedTrailer, "bad checksum trailer"},
      {"wrong data total", WithChecksum(badTotal), "data total"},
      {"no end marker", WithChecksum(noEndMarker), "without end marker"},
      {"bytes after the end marker", WithChecksum(Cat({good, {0}})), "after the end marker"},
      {"a record of length 0", WithChecksum(zeroLength), "record length 0"},
      {"a record beyond the flash",
       WithChecksum(Container({{0x4000, Pattern(256, 1)}, {0x7FFF0, Pattern(32, 2)}}, 0x4000)),
       "outside the flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(Transmitter());
    const uint32_t before = FlashCrc();
    Place(1, 259, c.file);
    Restart();
    EXPECT_EQ(FlashCrc(), before);
    EXPECT_FALSE(HasFile(1, 259));
    ASSERT_EQ(unit_->UpdateFileOutcomes().size(), 1u);
    EXPECT_FALSE(unit_->UpdateFileOutcomes()[0].applied);
    EXPECT_NE(unit_->UpdateFileOutcomes()[0].note.find(c.reason), std::string::npos)
        << unit_->UpdateFileOutcomes()[0].note;
    const Reported r = Report();
    EXPECT_EQ(r.version, 605);
    EXPECT_EQ(r.checksum, 0x11112222u);
    const std::vector<std::string> notes = unit_->TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("update file 1:259 refused: ", 0), 0u) << notes[0];
  }
}

TEST_F(UpdateFilesTest, ARefusedBootLoaderLeavesTheReleaseAndTheSoftwareStillGoesIn) {
  Bytes bootLoader = WithChecksum(Container(kBootLoader));
  bootLoader.back() ^= 0xFF;
  Place(1, 258, bootLoader);
  Place(1, 259, WithChecksum(Container(kSoftware, 0x4000)));
  Restart();
  const Reported r = Report();
  EXPECT_EQ(r.bootRelease, 18);
  EXPECT_EQ(r.version, 611);
  EXPECT_EQ(FlashBytes(0, 16), Bytes(16, 0xFF));
  ASSERT_EQ(unit_->UpdateFileOutcomes().size(), 2u);
  EXPECT_FALSE(unit_->UpdateFileOutcomes()[0].applied);
  EXPECT_TRUE(unit_->UpdateFileOutcomes()[1].applied);
}

TEST_F(UpdateFilesTest, ManufacturingRecordReplacesBothCopies) {
  const Bytes record = MakeManufacturingRecord(200200, 4321, Text("new fields"));
  Place(1, 257, record);
  Restart();
  EXPECT_EQ(unit_->McuFlash().MainRecord(), record);
  EXPECT_EQ(unit_->McuFlash().SecondaryRecord(), record);
  EXPECT_FALSE(HasFile(1, 257));

  // A record of another length or with a bad check word is refused.
  const Bytes kept = unit_->McuFlash().MainRecord();
  Bytes badCheck = MakeManufacturingRecord(300300, 1, {});
  badCheck[10] ^= 0x01;
  for (const Bytes& bad : {Bytes(record.begin(), record.end() - 1), Cat({record, {0}}), badCheck}) {
    Place(1, 257, bad);
    Restart();
    EXPECT_EQ(unit_->McuFlash().MainRecord(), kept);
    EXPECT_EQ(unit_->McuFlash().SecondaryRecord(), kept);
    EXPECT_FALSE(HasFile(1, 257));
    EXPECT_FALSE(unit_->UpdateFileOutcomes().back().applied);
  }
}

TEST_F(UpdateFilesTest, ResourceFileIsKeptComplementedAsTheDirectUpdateWritesIt) {
  auto packedRecord = [](uint16_t number, const Bytes& data) {
    const uint16_t crc = Crc16(data.data(), data.size());
    return Cat({W16(number),
                W32(static_cast<uint32_t>(data.size())),
                data,
                {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}});
  };
  const Bytes packed =
      Cat({packedRecord(256, Pattern(300, 1)), packedRecord(448, Pattern(77, 2)), {0, 0}});
  Place(1, 260, packed);
  Restart();
  EXPECT_FALSE(HasFile(1, 260));
  const SimFile* kept = unit_->Files().Files().Find(177, 0);
  ASSERT_NE(kept, nullptr);
  Bytes complemented = packed;
  for (uint8_t& b : complemented) b = static_cast<uint8_t>(~b);
  EXPECT_EQ(kept->data, complemented);
  EXPECT_TRUE(kept->properties.empty());
  EXPECT_EQ(unit_->UpdateFileOutcomes().back().note, "2 files, kept as 177:0");

  // A record whose CRC is wrong, or one cut short: refused, the kept file stays.
  Bytes badCrc = packed;
  badCrc[6] ^= 0x01;
  for (const Bytes& bad : {badCrc, Bytes(packed.begin(), packed.begin() + 200)}) {
    Place(1, 260, bad);
    Restart();
    EXPECT_FALSE(unit_->UpdateFileOutcomes().back().applied);
    EXPECT_FALSE(HasFile(1, 260));
    EXPECT_EQ(unit_->Files().Files().Find(177, 0)->data, complemented);
  }
}

TEST_F(UpdateFilesTest, ProgrammerFileIsCheckedAndRemoved) {
  const Bytes programmer =
      Container({{0x10000400, Pattern(128, 1)}, {0x10000480, Pattern(128, 2)}}, 0x10000400);
  Bytes lowFirst = WithCrc16(programmer);
  std::swap(lowFirst[lowFirst.size() - 1], lowFirst[lowFirst.size() - 2]);
  const Bytes outsideRam = WithCrc16(Container({{0x20000000, Pattern(16, 1)}}, 0x20000000));
  struct Case {
    Bytes file;
    bool applied;
  };
  for (const Case& c :
       {Case{WithCrc16(programmer), true}, Case{lowFirst, false}, Case{outsideRam, false}}) {
    const uint32_t before = FlashCrc();
    Place(193, 0, c.file);
    Restart();
    EXPECT_FALSE(HasFile(193, 0));
    EXPECT_EQ(unit_->UpdateFileOutcomes().back().applied, c.applied)
        << unit_->UpdateFileOutcomes().back().note;
    EXPECT_EQ(FlashCrc(), before);
  }
}

TEST_F(UpdateFilesTest, EachKindOfStartAppliesThemButGotoBootLoaderDoesNot) {
  const Bytes record = MakeManufacturingRecord(100605, 1234, Text("v2"));
  // GotoBootLoader hands over to the boot loader without a start: the file stays.
  Place(1, 257, record);
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x11), now_));
  unit_->Advance(now_ += 100);
  ASSERT_EQ(unit_->Mode(), UnitMode::kBootLoader);
  EXPECT_TRUE(HasFile(1, 257));
  // Reset of the boot loader is a start.
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x32), now_));
  AwaitStart();
  EXPECT_FALSE(HasFile(1, 257));
  EXPECT_EQ(unit_->McuFlash().MainRecord(), record);

  // ResetSystem is a start.
  Place(1, 259, WithChecksum(Container(kSoftware, 0x4000)));
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x18), now_));
  AwaitStart();
  EXPECT_EQ(Report().version, 611);

  // Power back after a cut during a direct write: the boot loader applies the software
  // file, so the unit starts its software instead of staying in the boot loader.
  UnitConfig config = Transmitter();
  config.faults = {{FaultKind::kPowerCut, kAnyCommand, 1, 1.0, 1}};
  config.powerOffMs = 200;
  Build(config);
  now_ = 0;
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x11), now_));
  unit_->Advance(now_ += 100);
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x20, Cat({W32(0x10000400), {4}, Pattern(4, 1)})), now_));
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x22, W32(0x10000400)), now_));
  ASSERT_EQ(unit_->Mode(), UnitMode::kProgrammer);
  Place(1, 259, WithChecksum(Container(kSoftware, 0x4000)));
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x35, Cat({W32(0x4000), W32(0x7FFF)})), now_));
  EXPECT_FALSE(unit_->Handle(Rpc(1, 0x42, Cat({W32(0x4000), W16(16), Pattern(16, 7)})), now_));
  AwaitStart();
  EXPECT_EQ(unit_->Mode(), UnitMode::kSoftware);
  EXPECT_FALSE(HasFile(1, 259));
  EXPECT_EQ(FlashBytes(0x4000, 0x2000), kSoftware[0].data);
}

// Applying takes time by size, with the unit off the line; the power going meanwhile leaves
// the file where it was, to be applied again at the next start.
TEST_F(UpdateFilesTest, ApplyingTakesTimeAndAFileCutShortIsAppliedAgainAtTheNextStart) {
  const Bytes file = WithChecksum(Container(kSoftware, 0x4000));
  const uint64_t takes = file.size() * Unit::kUpdateFileMsPerKiB / 1024;
  ASSERT_GT(takes, 10u);
  Place(1, 259, file);
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x32), now_));
  const uint64_t started = now_;
  // Half-way: the software's sectors are erased, the file is still there, nothing answers.
  unit_->Advance(now_ += takes / 2);
  EXPECT_FALSE(unit_->Online());
  EXPECT_FALSE(unit_->Handle({5, 0x41}, now_));
  EXPECT_TRUE(unit_->FlashBusy());
  EXPECT_EQ(FlashBytes(0x4000, 0x2000), Bytes(0x2000, 0xFF));
  unit_->PowerCycle(now_);
  EXPECT_TRUE(HasFile(1, 259));
  EXPECT_TRUE(unit_->UpdateFileOutcomes().empty());
  // The next start takes the whole time again, then the software runs.
  AwaitStart();
  EXPECT_GE(now_ - started, takes / 2 + takes + Transmitter().restartMs);
  EXPECT_EQ(unit_->Mode(), UnitMode::kSoftware);
  EXPECT_FALSE(HasFile(1, 259));
  EXPECT_EQ(FlashBytes(0x4000, 0x2000), kSoftware[0].data);
  ASSERT_EQ(unit_->UpdateFileOutcomes().size(), 1u);
  EXPECT_TRUE(unit_->UpdateFileOutcomes()[0].applied);
}

// A boot loader file cut short has erased the boot sector: the unit starts nothing of its
// own (the LPC part, its first sector blank, answers its serial programming handshake), and
// the backup fields it held in RAM are gone.
TEST_F(UpdateFilesTest, ABootLoaderFileCutShortLeavesAUnitThatStartsNothing) {
  Place(1, 258, WithChecksum(Container(kBootLoader)));
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x32), now_));
  unit_->PowerCycle(now_ + 1);
  AwaitStart();
  EXPECT_EQ(unit_->Mode(), UnitMode::kBlank);
  EXPECT_EQ(FlashBytes(kBackup, 256), Bytes(256, 0xFF));
  EXPECT_TRUE(HasFile(1, 258));  // no boot loader runs that could take it
  EXPECT_EQ(unit_->HandleIsp(Text("?"), now_), Text("Synchronized\r\n"));
}

// The record's copies from update file 1:257 are written one after the other too.
TEST_F(UpdateFilesTest, ARecordFileCutBetweenItsCopiesLeavesTheMainCopyAlone) {
  const Bytes record = MakeManufacturingRecord(100605, 1234, Text("v3"));
  Place(1, 257, record);
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x32), now_));
  // Read and checked in a millisecond, then the sector erased and the main copy written.
  now_ += 1 + Unit::kRecordEraseMs + Unit::kRecordCopyMs;
  unit_->PowerCycle(now_);
  EXPECT_EQ(unit_->McuFlash().MainRecord(), record);
  EXPECT_EQ(unit_->McuFlash().SecondaryRecord(), Bytes(40, 0xFF));
  // The file stays and the next start writes both copies.
  AwaitStart();
  EXPECT_EQ(unit_->McuFlash().SecondaryRecord(), record);
  EXPECT_FALSE(HasFile(1, 257));
}

TEST_F(UpdateFilesTest, RemoteUnitsApplyTheirsWhenTheBusIsRestarted) {
  UnitConfig remoteConfig = Transmitter();
  remoteConfig.modbusAddress = 7;
  remoteConfig.restartMs = 300;
  Unit remote(remoteConfig, false, 0);
  unit_->RelayFor({&remote});
  remote.Files().Files().Create(1, 259).data = WithChecksum(Container(kSoftware, 0x4000));
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x18), 1000));
  EXPECT_FALSE(remote.Online());
  // 300 ms of restart after the file's time (2 ms per KiB of its 14 KiB).
  remote.Advance(1299);
  EXPECT_FALSE(remote.Online());
  remote.Advance(1300 + 28);
  ASSERT_TRUE(remote.Online());
  EXPECT_EQ(remote.Mode(), UnitMode::kSoftware);
  EXPECT_EQ(remote.SoftwareVersion(), 611);
  EXPECT_EQ(remote.McuFlash().Read(0x4000, 0x2000), kSoftware[0].data);
  EXPECT_EQ(remote.Files().Files().Find(1, 259), nullptr);
  // Reset restarts only the unit that takes it.
  const uint32_t restarts = remote.Restarts();
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x32), 2000));
  EXPECT_EQ(remote.Restarts(), restarts);
}

TEST_F(UpdateFilesTest, ADirectBootLoaderWriteReportsTheGivenRelease) {
  UnitConfig config = Transmitter();
  config.givenBootLoaderRelease = 24;
  config.programmerBufferSize = 8192;
  Build(config);
  ASSERT_TRUE(unit_->Handle(Rpc(5, 0x11), now_));
  unit_->Advance(now_ += 100);
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x20, Cat({W32(0x10000400), {4}, Pattern(4, 1)})), now_));
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x22, W32(0x10000400)), now_));
  auto release = [&]() -> int {
    const std::optional<Bytes> r = unit_->Handle(Rpc(1, 0x13, {1}), now_);
    return r && r->size() > 7 ? (*r)[7] : -1;
  };
  // A software-area write alone leaves the release; a write into the first 16 KiB renews it.
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x35, Cat({W32(0x4000), W32(0x4FFF)})), now_));
  ASSERT_EQ(unit_->Handle(Rpc(1, 0x42, Cat({W32(0x4000), W16(16), Pattern(16, 7)})), now_)->back(),
            0);
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x33), now_));
  EXPECT_EQ(unit_->BootLoaderRelease(), 18);
  ASSERT_EQ(unit_->Handle(Rpc(1, 0x42, Cat({W32(0x0), W16(16), Pattern(16, 7)})), now_)->back(), 0);
  EXPECT_EQ(unit_->BootLoaderRelease(), 18);
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x33), now_));
  EXPECT_EQ(unit_->BootLoaderRelease(), 18);  // the programmer keeps the old one's ways
  // The new boot loader reports it after the restart (the software area is not complete,
  // so the unit stays in its boot loader).
  ASSERT_TRUE(unit_->Handle(Rpc(1, 0x32), now_));
  unit_->Advance(now_ += 100);
  ASSERT_EQ(unit_->Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(release(), 24);
}

TEST(UpdateFileFormats, ContainerTrailersAndPackedFiles) {
  // The checksum trailer is the Fletcher-32 most significant byte first: "abcdef" 50562A2D.
  size_t covered = 0;
  std::string why;
  EXPECT_TRUE(CheckChecksumTrailer(Cat({Text("abcdef"), {0x50, 0x56, 0x2A, 0x2D}}), covered, why));
  EXPECT_EQ(covered, 6u);
  EXPECT_FALSE(CheckChecksumTrailer(Cat({Text("abcdef"), {0x2D, 0x2A, 0x56, 0x50}}), covered, why));
  // The CRC-16 trailer low byte first: "123456789" has the CRC 0x4B37.
  EXPECT_TRUE(CheckCrcTrailer(Cat({Text("123456789"), {0x37, 0x4B}}), covered, why));
  EXPECT_FALSE(CheckCrcTrailer(Cat({Text("123456789"), {0x4B, 0x37}}), covered, why));
  EXPECT_FALSE(CheckCrcTrailer({0x37}, covered, why));
  // A packed file that fills its buffer has no terminator; one without records is refused.
  std::vector<PackedFile> files;
  const Bytes one = Cat({W16(480), W32(9), Text("123456789"), {0x37, 0x4B}});
  EXPECT_TRUE(ParsePackedResources(one, files, why));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].number, 480);
  EXPECT_EQ(files[0].size, 9u);
  EXPECT_FALSE(ParsePackedResources({}, files, why));
  EXPECT_FALSE(ParsePackedResources(Cat({one, {0}}), files, why));
}

}  // namespace
}  // namespace sim
