#include "files/FileTransfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "catalogue/FileChecks.h"
#include "files/RemoteFileAccess.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using files_testing::Bytes;
using files_testing::Get16;
using files_testing::Get32;
using files_testing::Pattern;
using files_testing::Text;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint8_t kDrive = 0x01;
// 305 in decimal, which is how SendUpdateFile prints it; the other messages show it in hex.
constexpr uint16_t kFileNo = 0x0131;

class FileTransferTest : public files_testing::FilesTest {
 protected:
  // The dot count is file-scope state in the code under test, so a test that stops in mid-transfer
  // would otherwise pass its count on to the next one.
  void TearDown() override {
    EndProgress();
    FilesTest::TearDown();
  }
  // The console dots of the output.
  int Dots() const { return Occurrences("."); }
  // (offset, length) of every windowed data block sent.
  std::vector<std::pair<uint32_t, uint32_t>> BlockLayout() const {
    std::vector<std::pair<uint32_t, uint32_t>> layout;
    for (const Bytes& b : Blocks()) {
      // A frame with H as its second byte has one more byte in front than the others, which moves
      // the fields behind it by one. From there the block offset is at 3 and the length at 7.
      const size_t at = b[1] == 'H' ? 4 : 3;
      layout.emplace_back(Get32(b, at + 3), b[at + 7]);
    }
    return layout;
  }
  // (offset, length) of every ReadFile request.
  std::vector<std::pair<uint32_t, uint32_t>> ReadLayout() const {
    std::vector<std::pair<uint32_t, uint32_t>> layout;
    // A read request carries the file offset from byte 7 and the wanted length in byte 11.
    for (const Bytes& r : Sent(0x27)) layout.emplace_back(Get32(r, 7), r[11]);
    return layout;
  }
  // A strings file of the given size: header (size, second word, magic, check word), data.
  static Bytes StringsFile(uint32_t size, uint32_t second = 0x01020304) {
    // The pattern fills the whole file and the header then overwrites its first 12 bytes, so size
    // must be at least 12. The check word 0xBEEF is a fixed value, not worked out from the data;
    // UpdateStringsFile only compares it with the one in the unit.
    Bytes file = Pattern(size, 0x21);
    Bytes header;
    files_testing::Put32(header, size);
    files_testing::Put32(header, second);
    header.insert(header.end(), {0x53, 0x54, 0xBE, 0xEF});
    std::copy(header.begin(), header.end(), file.begin());
    return file;
  }
};

// --- Checksums, progress, statistics ------------------------------------------------------------

TEST(FileChecksumsTest, WordsAreLittleEndianAndPaddedToWholeGroups) {
  // The padding shows in the expected values. A lone byte 01 puts 1 into Checksum2, and 31 more
  // rotations to the right turn that into 2. For the words 1, 2, 3, 4 Checksum2 stands at
  // 0x80000004 after the first round, and the 15 padding rounds rotate it 30 times more, which
  // gives 0x12.
  struct Case {
    Bytes data;
    FileChecksums sums;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x01}, {1, 2, 0, 0}},
      {{0x01, 0x02, 0x03, 0x04}, {0x04030201, 0x08060402, 0, 0}},
      {{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, {4, 0x12, 8, 6}},
  };
  for (const Case& c : cases) {
    const FileChecksums sums = ComputeFileChecksums(c.data.data(), c.data.size());
    EXPECT_EQ(sums.Checksum1, c.sums.Checksum1) << c.data.size();
    EXPECT_EQ(sums.Checksum2, c.sums.Checksum2) << c.data.size();
    EXPECT_EQ(sums.Checksum3, c.sums.Checksum3) << c.data.size();
    EXPECT_EQ(sums.Checksum4, c.sums.Checksum4) << c.data.size();
  }
  // Exactly one group, and one byte into the next: the padding words take part.
  for (size_t size : {256u, 257u, 1000u}) {
    // 256 bytes need no padding, 257 grow to 512 and 1000 to 1024.
    const Bytes data = Pattern(size, 3);
    const sim::FileChecksums expected = sim::ComputeFileChecksums(data);  // the unit's own
    const FileChecksums sums = ComputeFileChecksums(data.data(), data.size());
    EXPECT_EQ(sums.Checksum1, expected.c1) << size;
    EXPECT_EQ(sums.Checksum2, expected.c2) << size;
    EXPECT_EQ(sums.Checksum3, expected.c3) << size;
    EXPECT_EQ(sums.Checksum4, expected.c4) << size;
  }
}

TEST_F(FileTransferTest, ProgressPrintsSixtyDotsForAWholeFile) {
  ShowProgress(10, 0);  // no total: nothing
  // Half of the file: 64 * 60 / 128 = 30 dots.
  ShowProgress(64, 128);
  EXPECT_EQ(Out(), "..............................");
  ShowProgress(128, 128);
  ShowProgress(500, 128);  // past the end: no more
  EXPECT_EQ(Dots(), 60);
  EndProgress();
  EXPECT_EQ(Out(), std::string(60, '.') + "\r\n");
  ClearOut();
  ShowProgress(1, 300);  // a new file starts from no dots
  // 1 and 4 bytes of 300 come to 0.2 and 0.8 of a dot and are cut to none; 10 bytes come to
  // exactly 2.
  ShowProgress(4, 300);
  EXPECT_EQ(Out(), "");
  ShowProgress(10, 300);
  EXPECT_EQ(Out(), "..");
}

TEST_F(FileTransferTest, StatisticsLineAndRate) {
  // 1024 bytes in one second at 11 bits each make 11264. In the second call the 0 ms are printed
  // as they are but counted as 1 ms: 1,000,000 bytes a second times 11.
  WriteTransferStatistics("Bytes sent = ", 1024, 1000);
  WriteTransferStatistics("Bytes received = ", 1000, 0);
  EXPECT_EQ(Out(),
            "Bytes sent = 1024 : Time = 1000 mS : Data rate = 11264 baud\r\n"
            "Bytes received = 1000 : Time = 0 mS : Data rate = 11000000 baud\r\n");
  EXPECT_EQ(TransferDataRate(100, 3), 366666);  // truncated toward zero
  // Far beyond 32 bits, so the rate stops at the largest int32_t instead of overflowing.
  EXPECT_EQ(TransferDataRate(0xFFFFFFFFu, 1), 0x7FFFFFFF);
}

// --- CompareUnitFile ------------------------------------------------------------------------

TEST_F(FileTransferTest, CompareUnitFileDecidesFromSizeChecksumsAndCrc) {
  const Bytes data = Pattern(300, 1);
  const uint16_t crc = FileCrc(data.data(), data.size());
  const Bytes crcProperty = {0x01, 0x42, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  // A 32-bit value whose low 16 bits are the CRC is not the CRC.
  const Bytes wideCrcProperty = {0x01, 0x54, 0x00, 0x01, static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc)};
  Bytes changed = data;
  changed[299] ^= 0x10;
  struct Case {
    const char* name;
    std::optional<Bytes> held;  // what the unit holds; none: no such file
    Bytes properties;
    bool checkCrc;
    bool differs;
    const char* verdict;
  } cases[] = {
      {"same data", data, {}, false, false, "-- Tolvenor file 01:0131 is up to date\r\n"},
      {"same data and CRC", data, crcProperty, true, false, "is up to date"},
      {"no CRC kept", data, {}, true, true, "-- Tolvenor file 01:0131 CRC is different\r\n"},
      {"CRC kept with a high word", data, wideCrcProperty, true, true, "CRC is different\r\n"},
      {"one byte changed", changed, crcProperty, true, true, "checksums are different\r\n"},
      {"shorter", Bytes(data.begin(), data.end() - 4), {}, false, true, "checksums are different"},
      {"no such file", std::nullopt, {}, false, true, "COMPLETE: Result=02"},
  };
  for (const Case& c : cases) {
    unit.files.clear();
    if (c.held) AddFile(kDrive, kFileNo, *c.held, c.properties);
    ClearOut();
    EXPECT_EQ(CompareUnitFile(software, kDrive, kFileNo, data.data(), 300, c.checkCrc), c.differs)
        << c.name;
    EXPECT_THAT(Out(), HasSubstr(c.verdict)) << c.name;
    EXPECT_THAT(Out(), HasSubstr("Checking if current file is different from new file for "
                                 "FileNo=0131 DriveNo=01 Size=300\r\n"))
        << c.name;
  }
}

TEST_F(FileTransferTest, CompareUnitFileTraceForDifferentChecksumsAndCrc) {
  // The unit holds 02 and the new data is 01. The checksums already differ, so the CRC is not
  // looked at although checkCrc is set.
  AddFile(kDrive, kFileNo, {0x02}, {0x01, 0x31, 0x4B});
  const Bytes data = {0x01};
  EXPECT_TRUE(CompareUnitFile(software, kDrive, kFileNo, data.data(), 1, true));
  EXPECT_THAT(Out(), HasSubstr("New file attributes: FileSize=1 Checksum1=00000001 "
                               "Checksum2=00000002 Checksum3=00000000 Checksum4=00000000\r\n"
                               "-- Tolvenor file 01:0131 checksums are different\r\n"));
  ClearOut();
  // Now the data agrees and the stored CRC, 0x4B in the one-byte form, decides alone.
  AddFile(kDrive, kFileNo, data, {0x01, 0x31, 0x4B});
  EXPECT_TRUE(CompareUnitFile(software, kDrive, kFileNo, data.data(), 1, true));
  const uint16_t crc = FileCrc(data.data(), 1);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Current file CRC=004B\r\nNew file CRC=%04X\r\n", crc);
  EXPECT_THAT(Out(), HasSubstr(expected));
}

TEST_F(FileTransferTest, CompareUnitFileWithWriteAlwaysAsksNothing) {
  RunSettings.WriteAlways = true;
  const Bytes data = Pattern(10, 1);
  AddFile(kDrive, kFileNo, data);
  Unit bootLoader = software;
  bootLoader.Mode = modeTolvenorBootLoader;  // not asked either, so no mode check
  EXPECT_TRUE(CompareUnitFile(bootLoader, kDrive, kFileNo, data.data(), 10, true));
  // Not even the attributes are asked for, although the unit holds the file.
  EXPECT_TRUE(requests.empty());
}

TEST_F(FileTransferTest, FileOperationsNeedTheSoftwareOrTheFlashProgrammer) {
  Unit bootLoader = software;
  bootLoader.Mode = modeTolvenorBootLoader;
  const Bytes data = Pattern(10, 1);
  // WriteUnitFile works out the address first, so a wrong mode ends the run before anything is
  // sent.
  EXPECT_EQ(FatalExitCode([&] { WriteUnitFile(bootLoader, kDrive, kFileNo, data.data(), 10, false); }),
            1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Cannot perform this operation, the unit is not in "
                               "the correct mode\r\n"));
  EXPECT_TRUE(requests.empty());
  AfterFatalEnd();
  ClearOut();
  bool large = false;
  // A unit running its software, which WriteUnitFile accepts, is refused here: the strings file
  // needs the flash programmer.
  EXPECT_EQ(FatalExitCode([&] { UpdateStringsFile(software, false, data.data(), 10, large); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Flash programmer is not running in the unit, cannot "
                               "perform this operation\r\n"));
  EXPECT_TRUE(requests.empty());
}

// --- WriteUnitFile --------------------------------------------------------------------------

TEST_F(FileTransferTest, WriteUnitFileWritesBlocksAddsTheCrcAndVerifies) {
  RunSettings.VerifyOn = true;
  // 129 bytes make one full block and a last block of a single byte, so both lengths are covered
  // in the write and in the read-back.
  const Bytes data = Pattern(129, 4);
  ASSERT_TRUE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 129, true));
  EXPECT_EQ(FileData(kDrive, kFileNo), data);
  EXPECT_EQ(BlockLayout(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 128}, {128, 1}}));
  EXPECT_EQ(ReadLayout(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 128}, {128, 1}}));
  const uint16_t crc = FileCrc(data.data(), data.size());
  // A CRC below 256 is kept as one byte after 0x31, a larger one as two bytes after 0x42, high
  // byte first.
  const Bytes expectedProperty =
      crc < 256 ? Bytes{0x01, 0x31, static_cast<uint8_t>(crc)}
                : Bytes{0x01, 0x42, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  EXPECT_EQ(FileProperties(kDrive, kFileNo), expectedProperty);
  EXPECT_FALSE(UnitHasOpen(kDrive, kFileNo));  // closed after the read-back too
  EXPECT_EQ(TraceDepth, 0);
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("Updating Tolvenor file 01:0131 129 bytes\r\n"));
  EXPECT_THAT(out, HasSubstr("Writing $00000000(128)\r\n"));
  EXPECT_THAT(out, HasSubstr("Writing $00000080(1)\r\n"));
  EXPECT_THAT(out, HasSubstr("Bytes sent = "));
  EXPECT_THAT(out, HasSubstr("\r\nAdding CRC="));
  EXPECT_THAT(out, HasSubstr("COMPLETE\r\nVerifying new file\r\n"));
  EXPECT_THAT(out, HasSubstr("Verifying $00000080(1)\r\n"));
  EXPECT_THAT(out, HasSubstr("Bytes received = "));
  EXPECT_EQ(Dots(), 120);  // 60 for the write, 60 for the read-back
}

TEST_F(FileTransferTest, WriteUnitFileConsoleWithoutDebug) {
  RunSettings.DebugOn = false;
  const Bytes data = Pattern(128, 4);
  ASSERT_TRUE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 128, false));
  // With debug off, the file name, the block lines and the statistics are gone. The 128 bytes are
  // a single block, whose end brings all 60 dots at once.
  EXPECT_EQ(Out(), "Updating Tolvenor file 128 bytes\r\n" + std::string(60, '.') + "\r\n");
  EXPECT_TRUE(Sent(0x2B).empty());  // no CRC property asked for
}

TEST_F(FileTransferTest, WriteUnitFileUsesLongFramesForNewerSoftware) {
  // The link allows long frames for both transfers below, so the software version alone decides
  // between H and G.
  RunLink.LongFramesAllowed = true;
  const Bytes data = Pattern(200, 4);
  ASSERT_TRUE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 200, false));
  EXPECT_EQ(FileData(kDrive, kFileNo), data);
  for (const Bytes& b : Blocks()) EXPECT_EQ(b[1], 'H');

  // Software before 6.04 gets the short frames.
  Unit older = software;
  older.SoftwareVersion = 603;
  // Forgets the first transfer, whose H frames would fail the check for G below.
  requests.clear();
  ASSERT_TRUE(WriteUnitFile(older, kDrive, kFileNo, data.data(), 200, false));
  for (const Bytes& b : Blocks()) EXPECT_EQ(b[1], 'G');
}

TEST_F(FileTransferTest, RefusedBlockIsRecoveredAndTheFileArrivesWhole) {
  const Bytes data = Pattern(640, 4);
  unit.faults = {{sim::FaultKind::kRefuse, sim::kOtherCommand, 1, 1.0, 128}};
  ASSERT_TRUE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 640, false));
  EXPECT_EQ(FileData(kDrive, kFileNo), data);
  EXPECT_THAT(Out(), HasSubstr("NACK FOR 00000080 - GOT 01.0131 $00000080\r\n"));
  // The refused block and the ones sent behind it go again, one at a time.
  std::vector<uint32_t> offsets;
  for (const auto& [offset, length] : BlockLayout()) offsets.push_back(offset);
  // All five blocks go out before the refusal is dealt with. The block at 0 was accepted and is
  // not repeated; 128 to 512 follow again, nine blocks sent for a file of five.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 128, 256, 384, 512, 128, 256, 384, 512}));
  // The recovery works on the line as it is, without opening it again.
  EXPECT_EQ(line->opens, 1);
}

TEST_F(FileTransferTest, WriteUnitFileFailuresRestoreTheTraceDepth) {
  const Bytes data = Pattern(300, 4);
  // The unit cannot create the file (hand-written: the virtual unit always can).
  script = [](fake::FakeLine& l, const Bytes& p) {
    // Takes over the create request (0x29) only. The reply ends in a nonzero result, which makes
    // StartFileWrite give up before it queues a block.
    if (p[1] != 0x45 || p[3] != 0x29) return false;
    l.Push(files_testing::Framed({5, 0x45, 0x10, 0x29, kDrive, 0x01, 0x31, 0x07}));
    return true;
  };
  EXPECT_FALSE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 300, false));
  EXPECT_TRUE(Blocks().empty());
  // No block is acknowledged.
  script = nullptr;
  // The 300 bytes are three blocks, which can all be queued without an acknowledgement. The
  // failure therefore comes from the flush, as the output line below confirms.
  unit.faults = {{sim::FaultKind::kDrop, sim::kOtherCommand, -1, 1.0, -1}};
  EXPECT_FALSE(WriteUnitFile(software, kDrive, kFileNo, data.data(), 300, false));
  // The write failed with the trace lowered, so this depth shows that the guard raised it on the
  // early return.
  EXPECT_EQ(TraceDepth, 0);
  EXPECT_THAT(Out(), HasSubstr("FlushFileRemote failed\r\n"));
}

TEST_F(FileTransferTest, WriteUnitFileReadBackDifferenceIsFatal) {
  RunSettings.VerifyOn = true;
  const Bytes data = Pattern(300, 4);
  // Position 133 is index 5 of the block at 0x80; the message puts the two together as 00000080
  // and 05.
  unit.faults = {{sim::FaultKind::kFlip, sim::kAnyCommand, -1, 1.0, 128 + 5}};
  EXPECT_EQ(FatalExitCode([&] { WriteUnitFile(software, kDrive, kFileNo, data.data(), 300, false); }),
            1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Verify file failed at 0000008005\r\n"));
  // A unit that returns the last block short is caught too.
  EndProgress();
  AfterFatalEnd();
  ClearOut();
  unit.faults.clear();
  // Hand-written: the read-back serves no byte from 296 on, as no unit that took the file
  // whole would.
  script = [this](fake::FakeLine& l, const Bytes& p) {
    // Other requests return false here and get the unit's normal answer.
    if (p[1] != 0x45 || p[3] != 0x27) return false;
    // Starts from the unit's own reply and shortens it: 12 bytes in front stay, and byte 11 gives
    // the number of data bytes. At offset 256 the 44 bytes become 296 - 256 = 40.
    Bytes reply = *UnitReply(p);
    const uint32_t offset = Get32(p, 7);
    const uint32_t count = offset >= 296 ? 0 : std::min<uint32_t>(reply[11], 296 - offset);
    reply.resize(12 + count);
    reply[11] = static_cast<uint8_t>(count);
    l.Push(files_testing::Framed(reply));
    return true;
  };
  EXPECT_EQ(FatalExitCode([&] { WriteUnitFile(software, kDrive, kFileNo, data.data(), 300, false); }),
            1);
  // The 40 bytes delivered match, so the first difference is index 40, hex 28, of the block at
  // 0x100.
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Verify file failed at 0000010028\r\n"));
}

// --- SendUpdateFile -------------------------------------------------------------------------

TEST_F(FileTransferTest, UpdateFileWithCrcTrailerHoldsTwoMoreBytes) {
  RunSettings.VerifyOn = true;
  const Bytes data = Pattern(300, 8);
  ASSERT_TRUE(SendUpdateFile(software, kDrive, kFileNo, data.data(), 300, kTrailerCrc16));
  const Bytes& held = FileData(kDrive, kFileNo);
  ASSERT_EQ(held.size(), 302u);
  EXPECT_EQ(Bytes(held.begin(), held.begin() + 300), data);
  const uint16_t crc = FileCrc(data.data(), data.size());
  EXPECT_EQ(Get16(held, 300), crc);  // the CRC's low byte first
  // The CRC travels as a block of 2 bytes at offset 300 and is not joined to the 44-byte block
  // before it. The read-back covers the data only and stops at 300.
  EXPECT_EQ(BlockLayout(), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {0, 128}, {128, 128}, {256, 44}, {300, 2}}));
  EXPECT_EQ(ReadLayout(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 128}, {128, 128}, {256, 44}}));
  // An update file carries its CRC behind the data, so no request to set properties (0x2B) goes
  // out.
  EXPECT_TRUE(Sent(0x2B).empty());
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("Sending file 305 in drive 1 to unit 5\r\n"));
  EXPECT_THAT(out, HasSubstr("Adding CRC\r\n"));
  EXPECT_THAT(out, HasSubstr("Verifying file..."));
  EXPECT_THAT(out, Not(HasSubstr("File difference")));
  // Progress counts block starts here: the last one is 256, and 256 * 60 / 300 = 51, once for the
  // write and once for the read-back.
  EXPECT_EQ(Dots(), 3 + 2 * 51);  // "..." and the dots stop a block short of 60
}

TEST_F(FileTransferTest, UpdateFileTrailersForKnownData) {
  // The simulated unit and the unit record passed in must agree on the mode, since requests now go
  // to BootAddress.
  unit.mode = sim::UnitMode::kProgrammer;
  const Bytes crcData = Text("123456789");
  ASSERT_TRUE(SendUpdateFile(programmer, 0, 0x0020, crcData.data(), 9, kTrailerCrc16));
  EXPECT_EQ(FileData(0, 0x0020), Text("123456789\x37\x4B"));
  EXPECT_THAT(Out(), HasSubstr("Sending file 32 in drive 0 to unit 1\r\n"));  // BootAddress

  const Bytes sumData = Text("abcdef");
  ASSERT_TRUE(SendUpdateFile(programmer, 0, 0x0021, sumData.data(), 6, kTrailerChecksum));
  // The checksum follows from its most significant byte down, four bytes for data of any length.
  EXPECT_EQ(FileData(0, 0x0021), Text("abcdef\x50\x56\x2A\x2D"));
  EXPECT_THAT(Out(), HasSubstr("Adding Checksum\r\n"));

  ASSERT_TRUE(SendUpdateFile(programmer, 0, 0x0022, sumData.data(), 6, kTrailerNone));
  // Without a trailer the unit's file is exactly as long as the data.
  EXPECT_EQ(FileData(0, 0x0022), sumData);
}

TEST_F(FileTransferTest, UpdateFileReadBackDifferencesAreShownNotFatal) {
  RunSettings.VerifyOn = true;
  const Bytes data = Pattern(300, 8);
  unit.faults = {{sim::FaultKind::kFlip, sim::kAnyCommand, -1, 1.0, 133}};
  ASSERT_TRUE(SendUpdateFile(software, kDrive, kFileNo, data.data(), 300, kTrailerChecksum));
  char line[80];
  // Unlike the fatal message of WriteUnitFile, the position is decimal and counted from the start
  // of the file, not split into block and index.
  std::snprintf(line, sizeof line, "File difference at 133 expected:%02X got:%02X\r\n", data[133],
                data[133] ^ 0xFF);
  EXPECT_THAT(Out(), HasSubstr(line));
  // The comparison goes on after a difference and finds no other, so one flipped byte gives one
  // line.
  EXPECT_EQ(Occurrences("File difference"), 1);
}

// --- UpdateStringsFile ------------------------------------------------------------------------

TEST_F(FileTransferTest, StringsFileHeaderIsErasedFirstAndWrittenLast) {
  unit.mode = sim::UnitMode::kProgrammer;
  RunSettings.VerifyOn = true;
  const Bytes file = StringsFile(300);
  bool large = false;
  ASSERT_TRUE(UpdateStringsFile(programmer, false, file.data(), 300, large));
  EXPECT_TRUE(large);
  // Four writes for a file of three blocks: the erase at 0, the blocks at 128 and 256, then the
  // real first block at 0.
  EXPECT_EQ(StringsWrites(), (std::vector<uint32_t>{0, 128, 256, 0}));
  const Bytes first = Sent(0x59).front();
  // The data of a strings write begins at byte 9 of the request; the first write holds nothing but
  // 0xFF.
  EXPECT_EQ(Bytes(first.begin() + 9, first.end()), Bytes(128, 0xFF));
  EXPECT_EQ(Bytes(Eeprom().begin(), Eeprom().begin() + 300), file);
  // One verify request for each block of the file, the header block included.
  EXPECT_EQ(Sent(0x5A).size(), 3u);
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("   EEPROM          : 128K\r\n"));
  EXPECT_THAT(out, HasSubstr("Updating Tolvenor strings file...\r\n"));
  EXPECT_THAT(out, HasSubstr("Writing $00000100(44)\r\n"));
  EXPECT_THAT(out, HasSubstr("OK - file has been updated\r\n"));
  EXPECT_THAT(out, HasSubstr("Verifying new files...\r\n"));
  EXPECT_THAT(out, HasSubstr("Verifying $00000000(128)\r\n"));
  EXPECT_THAT(out, HasSubstr("OK - file has been verified\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("-- New tolvenor")));
  EXPECT_EQ(TraceDepth, 0);
}

TEST_F(FileTransferTest, StringsFileUpToDateOrSmallEepromIsNotWritten) {
  unit.mode = sim::UnitMode::kProgrammer;
  const Bytes file = StringsFile(300);
  unit.stringsFile = file;
  bool large = false;
  ASSERT_TRUE(UpdateStringsFile(programmer, false, file.data(), 300, large));
  EXPECT_TRUE(large);
  EXPECT_THAT(Out(), HasSubstr("-- Tolvenor string file is up to date\r\n"));
  EXPECT_TRUE(StringsWrites().empty());

  // Forced, the same file is written again.
  ASSERT_TRUE(UpdateStringsFile(programmer, true, file.data(), 300, large));
  EXPECT_EQ(StringsWrites().size(), 4u);

  // A differing second header word is enough to write it.
  bus.handled.clear();
  const Bytes other = StringsFile(300, 0x01020305);
  ASSERT_TRUE(UpdateStringsFile(programmer, false, other.data(), 300, large));
  EXPECT_EQ(StringsWrites().size(), 4u);

  // 0 stands for the small EEPROM and 2 for a large one that failed. Both runs set force, which
  // shows that it does not override the EEPROM check.
  for (uint8_t state : {0, 2}) {
    bus.handled.clear();
    unit.eeprom = state == 0 ? sim::EepromKind::kSmall : sim::EepromKind::kFailed;
    ClearOut();
    ASSERT_TRUE(UpdateStringsFile(programmer, true, other.data(), 300, large));
    EXPECT_FALSE(large);
    EXPECT_TRUE(StringsWrites().empty());
    EXPECT_THAT(Out(), HasSubstr(state == 0 ? "   EEPROM          : 8K\r\n"
                                            : "   EEPROM          : 128K\r\n"
                                              "Warning: unit requires servicing (128K EEPROM "
                                              "failed)\r\n"));
  }
}

TEST_F(FileTransferTest, StringsFileWithWrongSizeOrMagicIsWrittenAfterWarnings) {
  unit.mode = sim::UnitMode::kProgrammer;
  Bytes file = StringsFile(300);
  // The size field 00 00 01 2C becomes 00 00 01 2B, one less than the 300 bytes passed in.
  file[3] = 0x2B;  // says 299
  // Makes the magic 0x5854 instead of 0x5354.
  file[8] = 'X';
  bool large = false;
  ASSERT_TRUE(UpdateStringsFile(programmer, false, file.data(), 300, large));
  EXPECT_THAT(Out(), HasSubstr("-- New tolvenor string file size is incorrect\r\n"
                               "-- New tolvenor string file has incorrect magic number\r\n"));
  // The file arrives byte for byte, wrong header fields included; nothing is corrected on the way.
  EXPECT_EQ(Bytes(Eeprom().begin(), Eeprom().begin() + 300), file);
}

TEST_F(FileTransferTest, StringsFileInDuplexModeGoesThroughTheWindow) {
  unit.mode = sim::UnitMode::kProgrammer;
  RunLink.SetDuplexComms(true);
  Unit h8s = programmer;
  h8s.McuType = kMcuH8S2145;
  const Bytes file = StringsFile(1000);
  bool large = false;
  ASSERT_TRUE(UpdateStringsFile(h8s, false, file.data(), 1000, large));
  EXPECT_EQ(WindowLimit(WindowRing::kStringsBlocks), 2);
  EXPECT_EQ(WindowOutstanding(WindowRing::kStringsBlocks), 0);
  EXPECT_EQ(Bytes(Eeprom().begin(), Eeprom().begin() + 1000), file);
  EXPECT_EQ(StringsWrites().front(), 0u);
  EXPECT_EQ(StringsWrites().back(), 0u);
  ASSERT_TRUE(UpdateStringsFile(programmer, true, file.data(), 1000, large));
  EXPECT_EQ(WindowLimit(WindowRing::kStringsBlocks), 8);
}

TEST_F(FileTransferTest, SlowAcknowledgementsInDuplexModeNeverLeaveTheHeaderErased) {
  // A unit that acknowledges every block later than the program waits: the erase block is
  // sent again. It must reach the unit before the real header does, or it would wipe it.
  unit.mode = sim::UnitMode::kProgrammer;
  RunLink.SetDuplexComms(true);
  // The unit's own replies, delayed.
  script = [this](fake::FakeLine& l, const Bytes& p) {
    if (p.size() < 4 || p[1] != 0x45 || p[3] != 0x59) return false;
    l.PushAfter(RunSerialLink.ReplyTimeout + 500, bus.Answer(p, false));
    return true;
  };
  const Bytes file = StringsFile(300);
  bool large = false;
  ASSERT_TRUE(UpdateStringsFile(programmer, false, file.data(), 300, large));
  EXPECT_EQ(StringsWrites().back(), 0u);
  EXPECT_EQ(Bytes(Eeprom().begin(), Eeprom().begin() + 300), file);
}

TEST_F(FileTransferTest, StringsFileWriteFailureRestoresTheTraceDepth) {
  unit.mode = sim::UnitMode::kProgrammer;
  const Bytes file = StringsFile(300);
  // The block at 128 never reaches the unit.
  script = [](fake::FakeLine&, const Bytes& p) { return p[3] == 0x59 && Get32(p, 4) == 128; };
  bool large = false;
  EXPECT_FALSE(UpdateStringsFile(programmer, false, file.data(), 300, large));
  EXPECT_EQ(TraceDepth, 0);
  // The erase got through, the loop stopped at 128 and the header was not sent. The unit is left
  // with an invalid header instead of a valid one over incomplete data.
  EXPECT_EQ(StringsWrites(), (std::vector<uint32_t>{0}));  // the header stays erased
  EXPECT_THAT(Out(), Not(HasSubstr("OK - file has been updated")));
}

}  // namespace

}  // namespace firmcaster
