#include "update/McuFlash.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "update/FlashProgrammer.h"
#include "update/ManufacturingFields.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Link;
using update_testing::Pattern;
using update_testing::Record;
using update_testing::UpdateTest;

// A software image in 8192-byte records from 0x8000 (past the boot area), as the catalogue
// stores them.
std::vector<Record> Software(uint32_t records = 3) {
  std::vector<Record> image;
  for (uint32_t i = 0; i < records; ++i) image.push_back({0x8000 + i * 8192, Pattern(8192, i)});
  return image;
}

class McuFlashTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningProgrammer();
  }
  // The programmer's buffer, as GetBufferSize reported it.
  void Buffer(uint16_t size) {
    unit.programmerBufferSize = size;
    record.BufferSize = size;
  }
  // MCU writes of every kind: single, long, duplex window blocks, buffered chunks.
  size_t McuWrites() const {
    size_t n = 0;
    for (const uint8_t command : {0x40, 0x41, 0x42, 0x38, 0x3A}) n += Sent(command).size();
    return n;
  }
  // An LPC1768 whose backup area holds fields that the program has read: a boot loader write
  // with the restore step puts them back.
  Bytes Lpc1768WithBackupFields() {
    unit.mcuType = kMcuLpc1768;
    unit.cardNumber = 648;
    record.McuType = kMcuLpc1768;
    record.PreserveBackupFields = true;
    Buffer(8192);
    bus.Rebuild();
    const Bytes fields = Pattern(256, 42);
    EXPECT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
    EXPECT_TRUE(ReadBackupFields(record));
    requests.clear();
    return fields;
  }
  // Requests of the command with the first parameter word (an address) equal to `address`.
  size_t SentTo(uint8_t command, uint32_t address) {
    size_t n = 0;
    for (const Bytes& r : Sent(command)) {
      if (r.size() >= 8 && units_testing::Get32(r, 4) == address) ++n;
    }
    return n;
  }
};

struct WriteCase {
  const char* name;
  Link link;
  uint16_t buffer;
};

class McuWriteTest : public McuFlashTest, public ::testing::WithParamInterface<WriteCase> {};

// Whatever carries the blocks, the flash ends up holding every record of the image.
TEST_P(McuWriteTest, FlashHoldsEveryRecord) {
  const WriteCase& c = GetParam();
  Buffer(c.buffer);
  update_testing::UseLink(c.link);
  const std::vector<Record> records = Software();
  const Bytes image = Container(0, records);

  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr));

  EXPECT_TRUE(FlashHolds(records));
  EXPECT_TRUE(Shows("Updating Tolvenor software (do not turn off the power!)...\r\n"));
  EXPECT_EQ(Sent(0x35).size(), 1u);  // one range erase over the whole image
  EXPECT_FALSE(RunSerialLink.HardwareHandshaking);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, McuWriteTest,
    ::testing::Values(WriteCase{"StopAndWaitLarge", Link::kStopAndWait, 8192},
                      WriteCase{"DuplexPieces", Link::kDuplex, 128},
                      WriteCase{"DuplexLargeRecords", Link::kDuplex, 8192},
                      WriteCase{"BufferedLarge", Link::kBuffered, 8192}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(McuFlashTest, DuplexCutsRecordsIntoBufferSizedPiecesFirstPieceFlagged) {
  Buffer(128);
  RunLink.SetDuplexComms(true);
  const Bytes image = Container(0, Software(1));
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr));
  EXPECT_EQ(Occurrences("Programming $"), 64);
  EXPECT_TRUE(Shows("Programming $00008000(128)\r\n"));
  EXPECT_TRUE(Shows("Programming $00009F80(128)\r\n"));
  EXPECT_TRUE(Shows("-- window size = 8\r\n"));
  const std::vector<Bytes> blocks = Sent(0x41);
  ASSERT_EQ(blocks.size(), 64u);
  EXPECT_NE(units_testing::Get16(blocks[0], 4) & 0x8000u, 0u);
  EXPECT_EQ(units_testing::Get16(blocks[1], 4) & 0x8000u, 0u);
  EXPECT_TRUE(FlashHolds(Software(1)));
}

// An image with a record the programmer cannot take is refused before the range erase: the
// software already in the flash stays, and the same image refused again erases nothing
// either. Duplex comms may cut a record into pieces, until a record sent whole ends them.
TEST_F(McuFlashTest, RecordsTheProgrammerCannotTakeAreRefusedBeforeTheErase) {
  struct Case {
    const char* name;
    uint16_t buffer;
    bool duplex;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"a buffer of 1024", 1024, false, Software()},
      {"a buffer of 1", 1, false, Software()},
      {"a buffer of 8191", 8191, false, Software()},
      {"duplex ended by a record sent whole", 1024, true,
       {{0x8000, Pattern(256, 1)}, {0x8100, Pattern(8192, 2)}}},
  };
  const Bytes kept = Pattern(8192, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer(c.buffer);
    bus.Rebuild();
    ASSERT_TRUE(PresetFlash(0x8000, kept.data(), kept.size()));
    const Bytes image = Container(0, c.records);
    for (int run = 0; run < 2; ++run) {
      RunLink.SetDuplexComms(c.duplex);
      requests.clear();
      ClearOut();
      EXPECT_EQ(fatal_testing::FatalExitCode([&] {
                  ProgramMcuFlash(record, image.data(), image.size(), nullptr);
                }),
                1);
      EXPECT_TRUE(Shows("Fatal Error: Unable to program unit: internal error (buffer size is too "
                        "small)"))
          << Out();
      EXPECT_TRUE(Sent(0x35).empty());
      EXPECT_EQ(McuWrites(), 0u);
      EXPECT_TRUE(FlashHolds({{0x8000, kept}}));
    }
  }
}

// The range erase runs only for images reaching past the first 16 KiB of their bank.
TEST_F(McuFlashTest, RangeEraseBoundaries) {
  Buffer(8192);
  struct Case {
    uint32_t last;
    bool erased;
  };
  for (const Case& c : {Case{0x3FFF, false}, Case{0x4000, false}, Case{0x4001, true}}) {
    SCOPED_TRACE(c.last);
    requests.clear();
    const uint32_t first = c.last + 1 - 256;
    const std::vector<Record> records = {{first, Pattern(256, c.last)}};
    const Bytes image = Container(0, records);
    bus.Rebuild();
    ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr));
    const std::vector<Bytes> erases = Sent(0x35);
    ASSERT_EQ(erases.size(), c.erased ? 1u : 0u);
    if (c.erased) {
      EXPECT_EQ(units_testing::Get32(erases[0], 4), first);
      EXPECT_EQ(units_testing::Get32(erases[0], 8), c.last);
    }
    EXPECT_TRUE(FlashHolds(records));
  }
}

TEST_F(McuFlashTest, SoftwareWrittenWithoutItsEraseFailsOnTheHardwareStatus) {
  Buffer(8192);
  const Bytes image = Container(0, Software(1));
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr));
  // The same image again over programmed flash with the erase request lost: the unit says
  // its flash could not be programmed and the call fails.
  script = [](const Bytes& request) -> std::optional<Bytes> {
    if (request.size() >= 4 && request[3] == 0x35) {
      Bytes reply = units_testing::Head(1, 0x35);
      return units_testing::Framed(reply);
    }
    return std::nullopt;
  };
  const Bytes other = Container(0, {{0x8000, Pattern(8192, 77)}});
  EXPECT_FALSE(ProgramMcuFlash(record, other.data(), other.size(), nullptr));
  EXPECT_TRUE(FlashHolds(Software(1)));
}

// A boot loader image for an LPC1768 leaves the backup area out; the backup fields read
// before are written back just before the first record above the area, after the boot
// sector was erased by the first write.
TEST_F(McuFlashTest, BootLoaderWriteRestoresTheBackupFieldsBeforeTheRecordAt0x400) {
  unit.mcuType = kMcuLpc1768;
  unit.cardNumber = 648;
  record.McuType = kMcuLpc1768;
  record.PreserveBackupFields = true;
  Buffer(8192);
  const Bytes fields = Pattern(256, 42);
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  ASSERT_TRUE(ReadBackupFields(record));
  EXPECT_EQ(Bytes(BackupBuffer(), BackupBuffer() + 256), fields);

  const std::vector<Record> boot = {{0x000, Pattern(0x300, 1)}, {0x400, Pattern(0x400, 2)}};
  const Bytes image = Container(0, boot);
  requests.clear();
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFields));

  EXPECT_TRUE(FlashHolds(boot));
  EXPECT_EQ(bus.Direct().McuFlash().Read(0x300, 256), fields);
  EXPECT_TRUE(Sent(0x35).empty());  // a boot loader image gets no range erase
  // Order on the line: the record at 0, the two backup blocks, the record at 0x400.
  std::vector<uint32_t> order;
  for (const Bytes& r : requests) {
    if (r.size() >= 8 && (r[3] == 0x42 || r[3] == 0x50)) order.push_back(units_testing::Get32(r, 4));
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0x000, 0x300, 0x380, 0x400}));
}

// The boot loader image of an LPC1768: a record below the backup area, the gap, the rest of
// its boot sector and beyond.
const std::vector<Record> kLpc1768BootLoader = {{0x000, Pattern(0x300, 1)},
                                                 {0x400, Pattern(0x1C00, 2)}};

std::function<void()> at_exit_check;
void RunExitCheck() {
  if (at_exit_check) at_exit_check();
}

// The restore step with a wait in it, as every exchange has: a stop recorded before must
// not end the run there.
bool WriteBackupFieldsThenWait(const Unit& unit) {
  const bool written = WriteBackupFields(unit);
  platform::Sleep(1);
  platform::CheckInterrupt();
  std::fputs("written back\n", stderr);
  return written;
}

// A stop that comes with the first block of the boot sector waits until the boot loader
// image and the backup fields are in and the programmer has finished the write, and then
// ends the run at once.
TEST_F(McuFlashTest, AStopInTheBootSectorWindowEndsTheRunOnlyOnceTheSectorIsWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes fields = Lpc1768WithBackupFields();
  const Bytes image = Container(0, kLpc1768BootLoader);
  EXPECT_EXIT(
      {
        platform::InstallSignalHandlers();
        at_exit_check = [&] {
          const bool whole = FlashHolds(kLpc1768BootLoader) &&
                             bus.Direct().McuFlash().Read(0x300, 256) == fields;
          std::fputs(whole ? "boot sector whole\n" : "boot sector damaged\n", stderr);
        };
        platform::AtExit(RunExitCheck);
        bool signalled = false;
        script = [&](const Bytes& request) -> std::optional<Bytes> {
          if (!signalled && request.size() >= 8 && request[3] == 0x42) {
            signalled = true;
            raise(SIGTERM);
          }
          return std::nullopt;
        };
        if (ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFieldsThenWait)) {
          std::fputs("boot loader written\n", stderr);
          ResetProgrammer(record);
        }
        std::fputs("went on after the window\n", stderr);
        _exit(7);
      },
      ::testing::ExitedWithCode(1), "^written back\nboot loader written\nboot sector whole\n$");
}

constexpr char kMayBeDamaged[] =
    "The unit's boot loader may be damaged; the next run restores the backup fields\r\n";

// The unit going silent or the port going away in the window cannot wait: the run ends with
// its message and the line that the boot loader may be damaged.
class BootSectorFailureTest : public McuFlashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BootSectorFailureTest, SaysTheBootLoaderMayBeDamaged) {
  const bool portGone = GetParam();
  Lpc1768WithBackupFields();
  const Bytes image = Container(0, kLpc1768BootLoader);
  bool first = true;
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    if (request.size() < 8 || request[3] != 0x42) return std::nullopt;
    if (first) {
      first = false;
      return std::nullopt;  // the first block of the boot sector goes in
    }
    if (portGone) line->gone = true;
    return Bytes{};
  };
  EXPECT_EQ(fatal_testing::FatalExitCode([&] {
              if (!ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFields)) {
                FatalError("Unable to write new software");
              }
            }),
            1);
  script = nullptr;
  const std::string out = RawOut();
  const size_t fatal = out.find("Fatal Error: ");
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_NE(out.find(std::string("\r\n") + kMayBeDamaged, fatal), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Faults, BootSectorFailureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PortGoesAway" : "UnitGoesSilent";
                         });

// A boot loader write that the programmer finished leaves no such line for a later failure.
TEST_F(McuFlashTest, AFinishedBootLoaderWriteLeavesNoNoteForALaterFailure) {
  Lpc1768WithBackupFields();
  const Bytes image = Container(0, kLpc1768BootLoader);
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFields));
  ASSERT_TRUE(ResetProgrammer(record));
  EXPECT_EQ(fatal_testing::FatalExitCode([] { FatalError("Unable to reset flash programmer"); }),
            1);
  EXPECT_TRUE(Shows("Fatal Error: Unable to reset flash programmer")) << Out();
  EXPECT_FALSE(Shows("boot loader may be damaged")) << Out();
}

TEST_F(McuFlashTest, BootLoaderWriteWithoutRestoreLosesTheBackupFields) {
  unit.mcuType = kMcuLpc1768;
  record.McuType = kMcuLpc1768;
  Buffer(8192);
  const Bytes fields = Pattern(256, 42);
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  const Bytes image = Container(0, {{0x000, Pattern(0x300, 1)}, {0x400, Pattern(0x400, 2)}});
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr));
  EXPECT_EQ(bus.Direct().McuFlash().Read(0x300, 256), Bytes(256, 0xFF));
}

// Each family writes where its flash lies and with its own commands: the H8S2145 takes its
// blocks with 0x30 (stop-and-wait) and 0x31 (duplex, window 2) and gets no range erase; the
// LPC43xx flash bank starts at 0x1A000000.
TEST_F(McuFlashTest, EachFamilyHoldsItsImage) {
  struct Case {
    const char* name;
    uint8_t mcu;
    uint32_t start;
    bool duplex;
    uint8_t command;
    const char* window;
  };
  const Case cases[] = {
      {"LPC4078", kMcuLpc4078, 0x8000, false, 0x40, nullptr},
      {"LPC4357", kMcuLpc4357, 0x1A010000, false, 0x40, nullptr},
      {"H8S2145", kMcuH8S2145, 0x8000, false, 0x30, nullptr},
      {"H8S2145 duplex", kMcuH8S2145, 0x8000, true, 0x31, "-- window size = 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.mcuType = c.mcu;
    record.McuType = c.mcu;
    Buffer(128);
    RunLink.SetDuplexComms(c.duplex);
    bus.Rebuild();  // erased flash for each case
    requests.clear();
    ClearOut();
    std::vector<Record> records;
    for (uint32_t i = 0; i < 8; ++i) records.push_back({c.start + i * 128, Pattern(128, i + c.mcu)});
    const Bytes image = Container(0, records);
    ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr)) << Out();
    EXPECT_TRUE(FlashHolds(records));
    EXPECT_EQ(Sent(c.command).size(), 8u);
    EXPECT_EQ(Sent(0x35).size(), c.mcu == kMcuH8S2145 ? 0u : 1u);  // no range erase on H8S
    if (c.window != nullptr) {
      EXPECT_TRUE(Shows(c.window)) << Out();
    }
  }
}

// An LPC4357's boot loader image starts at 0x1A000000, the start of its flash bank: the
// first block is counted from there, so the fields come back as on every other MCU.
TEST_F(McuFlashTest, Lpc4357BootLoaderWriteRestoresTheBackupFields) {
  unit.mcuType = kMcuLpc4357;
  record.McuType = kMcuLpc4357;
  record.PreserveBackupFields = true;
  Buffer(8192);
  const Bytes fields = Pattern(512, 43);
  ASSERT_TRUE(PresetFlash(0x1A000400, fields.data(), fields.size()));
  ASSERT_TRUE(ReadBackupFields(record));
  const std::vector<Record> boot = {{0x1A000000, Pattern(0x400, 1)},
                                    {0x1A000600, Pattern(0x200, 2)}};
  const Bytes image = Container(0x1A000000, boot);
  requests.clear();
  ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), WriteBackupFields));
  EXPECT_TRUE(FlashHolds(boot));
  EXPECT_EQ(bus.Direct().McuFlash().Read(0x1A000400, 512), fields);
  std::vector<uint32_t> order;
  for (const Bytes& r : requests) {
    if (r.size() >= 8 && (r[3] == 0x42 || r[3] == 0x50)) order.push_back(units_testing::Get32(r, 4));
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0x1A000000, 0x1A000400, 0x1A000480, 0x1A000500,
                                          0x1A000580, 0x1A000600}));
}

// A completed software write, the programmer restarted and the unit reset: the unit starts
// the software it was given. A write that failed leaves it in its boot loader, flagged.
TEST_F(McuFlashTest, UnitStartsTheNewSoftwareOnlyWhenItsWriteCompleted) {
  unit.givenSoftwareVersion = 612;
  unit.givenSoftwareRelease = 1;
  Buffer(8192);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "completed");
    sim::FaultRule rule;
    rule.kind = sim::FaultKind::kHardwareFail;
    rule.value = 2;
    unit.faults.clear();
    if (damaged) unit.faults.push_back(rule);
    RunningProgrammer();
    bus.Rebuild();
    ASSERT_TRUE(ChangePacketBaudRate(19200, false, 1000));  // the programmer's line
    ClearOut();
    const Bytes image = Container(0, Software());
    EXPECT_EQ(ProgramMcuFlash(record, image.data(), image.size(), nullptr), !damaged);
    EXPECT_EQ(Shows("Unit reported hardware failure"), damaged);
    ASSERT_TRUE(ResetProgrammer(record));
    ASSERT_TRUE(Reset(record));
    platform::Sleep(unit.restartMs + 100);
    bus.Direct().Advance(platform::TickCount());
    if (!damaged) {
      EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kSoftware);
      const std::optional<Bytes> info = UnitReply(units_testing::Head(5, 0x10));
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(units_testing::Get16(*info, 8), 612u);  // card, circuit, then the version
    } else {
      EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kBootLoader);
      Bytes request = units_testing::Head(1, 0x13);
      request.push_back(0x01);  // the selector byte ReadBootLoaderRelease sends
      const std::optional<Bytes> release = UnitReply(request);
      ASSERT_TRUE(release.has_value());
      const uint8_t flags = (*release)[12];
      EXPECT_NE(flags & (kBootFlagNoSoftware | kBootFlagChecksumFailed), 0);
    }
  }
}

TEST_F(McuFlashTest, EraseFileSystemShowsTheResultAndIsRefusedOnOlderChips) {
  ASSERT_TRUE(EraseFileSystem(record, 1));
  EXPECT_TRUE(Shows("RPC: EraseFMS\r\n"));
  EXPECT_TRUE(Shows("COMPLETE: Result=00\r\n"));
  const std::vector<Bytes> sent = Sent(0x36);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].end()), (Bytes{1, 'F', 'M', 'S'}));

  record.McuType = kMcuH8S2145;
  EXPECT_TRUE(fatal_testing::FatalExitCode([&] { EraseFileSystem(record, 1); }).has_value());
  EXPECT_TRUE(RawOut().find("Only supported on GEN3 and GEN3 chips") != std::string::npos);
  EXPECT_TRUE(EraseRange(record, 0, 0x10000));  // nothing to erase on this type
  EXPECT_EQ(Sent(0x35).size(), 0u);
}

TEST_F(McuFlashTest, TypesWithoutBackupAreaEndTheRun) {
  record.McuType = kMcuStm32H743Bga;
  EXPECT_TRUE(fatal_testing::FatalExitCode([&] { FindBackupArea(record); }).has_value());
  EXPECT_TRUE(RawOut().find("Firmcaster cannot update this unit: the software is not "
                            "compatible with this CPU type L48") != std::string::npos);
}

}  // namespace

namespace {

// Faults of the unit while it writes flash, in each way of carrying the blocks: the write
// either recovers, or fails and a second run (the programmer started again, downloaded anew
// when the unit fell back into its boot loader) completes it. Either way the flash ends up
// holding the image.
struct FaultCase {
  const char* name;
  Link link;
  sim::FaultKind kind;
  int64_t value;
  bool recovers;      // the first run completes
  bool hardwareText;  // the console tells of a hardware failure
};

class WriteFaultTest : public McuFlashTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void UseLink(Link link) {
    Buffer(link == Link::kDuplex ? 128 : 8192);
    update_testing::UseLink(link);
  }
};

TEST_P(WriteFaultTest, FlashIsRightAfterAtMostASecondRun) {
  const FaultCase& c = GetParam();
  UseLink(c.link);
  sim::FaultRule rule;
  rule.kind = c.kind;
  rule.times = 1;
  rule.value = c.value;
  unit.faults = {rule};
  const std::vector<Record> records = Software(2);
  const Bytes image = Container(0, records);
  const Bytes programmer = Container(0x10000000, {{0x10000000, Pattern(128, 9)}});

  const bool firstRun = ProgramMcuFlash(record, image.data(), image.size(), nullptr);
  EXPECT_EQ(firstRun, c.recovers) << Out();
  EXPECT_EQ(Shows("Unit reported hardware failure, cannot write to "), c.hardwareText);
  if (!firstRun) {
    // The second run finds the unit where the fault left it.
    platform::Sleep(unit.powerOffMs + 1000);
    UseLink(c.link);
    if (bus.Direct().Mode() == sim::UnitMode::kBootLoader) {
      ASSERT_TRUE(ChangePacketBaudRate(19200, false, 1000));
      record.Mode = modeTolvenorBootLoader;
      record.BufferSize = 512;
      ASSERT_TRUE(DownloadFlashProgrammer(record, programmer.data(), programmer.size(), ""));
      UseLink(c.link);
    } else {
      ASSERT_TRUE(ResetProgrammer(record));
    }
    ASSERT_TRUE(ProgramMcuFlash(record, image.data(), image.size(), nullptr)) << Out();
  }
  EXPECT_TRUE(FlashHolds(records));
}

std::vector<FaultCase> FaultCases() {
  struct Kind {
    const char* name;
    sim::FaultKind kind;
    bool recovers;
  };
  // A lost or doubled acknowledgement is absorbed; a power cut or a flash that fails ends the
  // write.
  const Kind kinds[] = {{"PowerCut", sim::FaultKind::kPowerCut, false},
                        {"HardwareFail", sim::FaultKind::kHardwareFail, false},
                        {"MissedAck", sim::FaultKind::kMissAck, true},
                        {"DuplicatedAck", sim::FaultKind::kDupAck, true}};
  const std::pair<const char*, Link> links[] = {{"StopAndWait", Link::kStopAndWait},
                                                {"Duplex", Link::kDuplex},
                                                {"Buffered", Link::kBuffered}};
  static std::vector<std::string> names;
  std::vector<FaultCase> cases;
  names.reserve(std::size(kinds) * std::size(links));
  for (const auto& [linkName, link] : links) {
    for (const Kind& k : kinds) {
      names.push_back(std::string(linkName) + k.name);
      // A failed commit of buffered chunks is a plain failure, without the hardware text.
      const bool hardwareText = k.kind == sim::FaultKind::kHardwareFail && link != Link::kBuffered;
      cases.push_back({names.back().c_str(), link, k.kind, 2, k.recovers, hardwareText});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest, ::testing::ValuesIn(FaultCases()),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace

}  // namespace firmcaster
