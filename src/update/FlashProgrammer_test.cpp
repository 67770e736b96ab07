#include "update/FlashProgrammer.h"

#include <gtest/gtest.h>

#include "QuillSub/testing/FatalTesting.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/Window.h"
#include "shell/RunSettings.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Link;
using update_testing::Pattern;
using update_testing::Record;
using update_testing::UpdateTest;

constexpr uint32_t kRam = 0x10000000;  // LPC4078 RAM

// A small programmer: four 128-byte records; a LARGE one: two records of 2048 bytes.
std::vector<Record> SmallProgrammer() {
  // The records lie end to end at 0x10000000, 0x10000080, 0x10000100 and 0x10000180. Each has its
  // own pattern number, so swapped records don't pass unnoticed.
  std::vector<Record> records;
  for (uint32_t i = 0; i < 4; ++i) records.push_back({kRam + i * 128, Pattern(128, i)});
  return records;
}
std::vector<Record> LargeProgrammer() {
  return {{kRam, Pattern(2048, 1)}, {kRam + 2048, Pattern(2048, 2)}};
}

// One run of the download: the link mode and which of the two images goes over it. The name
// becomes the test's suffix.
struct DownloadCase {
  const char* name;
  Link link;
  bool large;
};

class DownloadTest : public UpdateTest, public ::testing::WithParamInterface<DownloadCase> {};

// In each link mode the unit's RAM ends up holding every record, the programmer runs at
// address 1 at 115200 baud, and the program knows its version.
TEST_P(DownloadTest, RamHoldsTheProgrammerAndTheProgrammerAnswers) {
  const DownloadCase& c = GetParam();
  // Both sides need room for a 2048-byte record: the program checks its own copy of the size
  // before it sends, while the simulated unit goes by its config.
  unit.bufferSize = 8192;
  record.BufferSize = 8192;
  // Set only in the simulated unit, so 2 and 7 can reach the record only through the version
  // request.
  unit.programmerMajor = 2;
  unit.programmerMinor = 7;
  update_testing::UseLink(c.link);
  RunSettings.VerifyOn = true;
  const std::vector<Record> records = c.large ? LargeProgrammer() : SmallProgrammer();
  const Bytes image = Container(kRam, records);

  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), "LARGE programmer"));

  EXPECT_TRUE(RamHolds(records));
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kProgrammer);
  EXPECT_EQ(record.Mode, modeFlashProgrammer);
  EXPECT_EQ(record.ProgrammerVersionMajor, 2);
  EXPECT_EQ(record.ProgrammerVersionMinor, 7);
  EXPECT_EQ(line->settings.baud_rate, 115200);
  EXPECT_FALSE(RunSerialLink.HardwareHandshaking);
  EXPECT_TRUE(Shows("Downloading LARGE programmer...\r\n"));
  EXPECT_TRUE(Shows("COMPLETE\r\n"));
  // The read-back covers every byte once (duplex with large records turns it off).
  const bool verified = !(c.link == Link::kDuplex && c.large);
  // Only DuplexLarge expects no Examine request; the other five cases expect at least one.
  EXPECT_EQ(Sent(0x21).empty(), !verified);
  EXPECT_EQ(Shows("Verifying programmer..."), verified);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DownloadTest,
    ::testing::Values(DownloadCase{"StopAndWaitSmall", Link::kStopAndWait, false},
                      DownloadCase{"StopAndWaitLarge", Link::kStopAndWait, true},
                      DownloadCase{"DuplexSmall", Link::kDuplex, false},
                      DownloadCase{"DuplexLarge", Link::kDuplex, true},
                      DownloadCase{"BufferedSmall", Link::kBuffered, false},
                      DownloadCase{"BufferedLarge", Link::kBuffered, true}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

TEST_F(UpdateTest, DuplexShowsItsWindowAndHandshaking) {
  RunLink.SetDuplexComms(true);
  const Bytes image = Container(kRam, SmallProgrammer());
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_TRUE(Shows("Downloading programmer...\r\n"));
  EXPECT_TRUE(Shows("-- using overlapped (duplex) comms\r\n"));
  EXPECT_TRUE(Shows("-- hardware handshaking enabled\r\n"));
  EXPECT_TRUE(Shows("-- window size = 8\r\n"));
  EXPECT_TRUE(Shows("-- hardware handshaking disabled\r\n"));
  EXPECT_TRUE(LinkCarrier().Windowed());
}

TEST_F(UpdateTest, OlderBootLoadersGetAWindowOfOne) {
  unit.bootLoaderRelease = 17;
  record.BootLoaderRelease = 17;
  RunLink.SetDuplexComms(true);
  const Bytes image = Container(kRam, SmallProgrammer());
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_TRUE(Shows("-- window size = 1\r\n"));
  EXPECT_TRUE(RamHolds(SmallProgrammer()));
}

TEST_F(UpdateTest, H8S2145BootLoadersGetAWindowOfOneWhateverTheirRelease) {
  unit.mcuType = kMcuH8S2145;
  record.McuType = kMcuH8S2145;
  RunLink.SetDuplexComms(true);
  const uint32_t ram = 0xFFE080;
  const std::vector<Record> records = {{ram, Pattern(128, 3)}, {ram + 128, Pattern(128, 4)}};
  const Bytes image = Container(ram, records);
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_TRUE(Shows("-- window size = 1\r\n"));
  EXPECT_FALSE(Shows("-- window size = 8\r\n"));
  EXPECT_TRUE(RamHolds(records));
}

TEST_F(UpdateTest, LargeRecordTurnsDuplexAndReadBackOffForTheRun) {
  unit.bufferSize = 8192;
  record.BufferSize = 8192;
  RunLink.SetDuplexComms(true);
  RunSettings.VerifyOn = true;
  const Bytes image = Container(kRam, LargeProgrammer());
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_EQ(Occurrences("-- overlapped mode turned off (using large packets)\r\n"), 1);
  EXPECT_FALSE(LinkCarrier().Windowed());
  EXPECT_FALSE(RunSettings.VerifyOn);
  EXPECT_TRUE(RamHolds(LargeProgrammer()));
}

// A programmer with a record longer than the boot loader's buffer is refused before anything
// reaches the unit: no block, not even the programming speed; the unit stays in its boot
// loader at its own speed.
TEST_F(UpdateTest, LargeProgrammerOnASmallBufferIsRefusedBeforeAnythingIsSent) {
  for (const int32_t buffer : {128, 1024, 2047}) {
    SCOPED_TRACE(buffer);
    record.BufferSize = buffer;
    requests.clear();
    ClearOut();
    const Bytes image = Container(kRam, LargeProgrammer());
    EXPECT_EQ(fatal_testing::FatalExitCode([&] {
                DownloadFlashProgrammer(record, image.data(), image.size(), "");
              }),
              1);
    EXPECT_TRUE(RawOut().find("Fatal Error: Unable to update unit: buffer size is too small") !=
                std::string::npos)
        << RawOut();
    EXPECT_FALSE(Shows("Downloading")) << Out();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kBootLoader);
  }
}

TEST_F(UpdateTest, NoReadBackFromBootLoaderVersionOne) {
  unit.bootLoaderVersion = 1;
  record.BootLoaderVersion = 1;
  // Switched on so that the boot loader version is the only reason left for skipping the
  // read-back.
  RunSettings.VerifyOn = true;
  const Bytes image = Container(kRam, SmallProgrammer());
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_TRUE(Sent(0x21).empty());
  EXPECT_FALSE(Shows("Verifying programmer"));
}

// One wrong byte in a single 128-byte block: each of the 8 attempts reads the block, finds the
// same difference and reports it once, giving 8 requests and 8 error lines.
TEST_F(UpdateTest, ReadBackReportsEveryDifferingByteAndFails) {
  const Bytes written = Pattern(128, 3);
  ASSERT_TRUE(WriteRam(kRam, written));
  Bytes expected = written;
  // Flipping all bits guarantees a difference whatever the pattern holds. Index 5 makes the
  // reported address 10000005.
  expected[5] ^= 0xFF;
  EXPECT_FALSE(VerifyMemory(kRam, expected.data(), static_cast<int32_t>(expected.size())));
  EXPECT_EQ(Sent(0x21).size(), 8u);
  EXPECT_EQ(Occurrences("Verify error\r\n"), 8);
  char line[96];
  snprintf(line, sizeof line, "Examine returned different data at 10000005 got %02X expected %02X",
           written[5], expected[5]);
  EXPECT_TRUE(Shows(line)) << Out();
  // The unit's memory was right all along, so the unaltered bytes pass. A count of 0 fails even
  // though nothing could differ.
  EXPECT_TRUE(VerifyMemory(kRam, written.data(), static_cast<int32_t>(written.size())));
  EXPECT_FALSE(VerifyMemory(kRam, written.data(), 0));
}

TEST_F(UpdateTest, ProgrammerStartReachesAUnitThatHearsOnlyAt9600OnTheThirdAttempt) {
  // The boot loader listens at 9600 while the run's line runs at 19200; the programmer is
  // in its RAM already.
  unit.rate = 9600;
  // Builds the RAM write by hand: four address bytes, the count 128, then the data. The start
  // request below needs a program to be there.
  Bytes write = units_testing::Head(1, 0x20);
  units_testing::Put32(write, kRam);
  write.push_back(128);
  const Bytes programmer = Pattern(128, 1);
  write.insert(write.end(), programmer.begin(), programmer.end());
  ASSERT_TRUE(UnitReply(write).has_value());
  ASSERT_TRUE(TransferToRamProgram(kRam));
  std::vector<int32_t> rates;
  // The bus notes each write even when the unit can't hear it, so the two lost attempts appear
  // here with their rates.
  for (const units_testing::Heard& h : bus.heard) {
    if (h.IsRpc(0x22)) rates.push_back(h.rate);
  }
  EXPECT_EQ(rates, (std::vector<int32_t>{19200, 115200, 9600}));
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kProgrammer);
  EXPECT_TRUE(Shows("RPC: Transfer to RAM program at $10000000\r\n"));
}

TEST_F(UpdateTest, ProgrammerStartGivesUpAfterTwelveAttempts) {
  // With nothing answering, the loop runs to its end. Each attempt makes a single exchange, so 12
  // start requests are heard, four at each line setting.
  Silence();
  EXPECT_FALSE(TransferToRamProgram(kRam));
  size_t attempts = 0;
  for (const units_testing::Heard& h : bus.heard) attempts += h.IsRpc(0x22) ? 1 : 0;
  EXPECT_EQ(attempts, 12u);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

TEST_F(UpdateTest, H8S2145KeepsTheLineAndSkipsTheVersionRequests) {
  unit.mcuType = kMcuH8S2145;
  record.McuType = kMcuH8S2145;
  // The same rate as the line the run starts on, so the final check shows that the line ended
  // where it began and not at 115200.
  RunSettings.ProgrammingBaudRate = 19200;
  const uint32_t ram = 0xFFE080;
  const std::vector<Record> records = {{ram, Pattern(128, 9)}};
  const Bytes image = Container(ram, records);
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  EXPECT_TRUE(RamHolds(records));
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kProgrammer);
  // These two requests belong to the steps other units go through after the start; an H8S2145 must
  // see neither.
  EXPECT_TRUE(Sent(0x31).empty());
  EXPECT_TRUE(Sent(0x3B).empty());
  EXPECT_EQ(line->settings.baud_rate, 19200);
}

TEST_F(UpdateTest, MissingProgrammerAndSampleDataEndTheRunBeforeAnythingIsSent) {
  // The missing image is caught first, before the catalogue check, so this half works with the
  // sample data still allowed.
  EXPECT_TRUE(fatal_testing::FatalExitCode([&] {
                DownloadFlashProgrammer(record, nullptr, 0, "");
              }).has_value());
  EXPECT_TRUE(RawOut().find("Cannot update unit: there is no flash programmer for this unit") !=
              std::string::npos);
  // Takes away the permission to write sample data, so a proper image is now refused as well.
  unsetenv("TOLVENORSAMPLEDATA");
  const Bytes image = Container(kRam, SmallProgrammer());
  EXPECT_TRUE(fatal_testing::FatalExitCode([&] {
                DownloadFlashProgrammer(record, image.data(), image.size(), "");
              }).has_value());
  // Covers both refusals: neither got as far as a single request.
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(RamHolds(SmallProgrammer()));
}

TEST_F(UpdateTest, ResetProgrammerRestartsItAtItsSpeed) {
  // A reset needs a running programmer, so a whole download comes first.
  const Bytes image = Container(kRam, SmallProgrammer());
  ASSERT_TRUE(DownloadFlashProgrammer(record, image.data(), image.size(), ""));
  ASSERT_TRUE(ResetProgrammer(record));
  // One request means the first reset that was answered ended the loop.
  EXPECT_EQ(Sent(0x33).size(), 1u);
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kProgrammer);
  EXPECT_EQ(line->settings.baud_rate, 115200);
  EXPECT_TRUE(Shows("RPC: ResetProgrammer\r\n"));
}

}  // namespace

}  // namespace firmcaster
