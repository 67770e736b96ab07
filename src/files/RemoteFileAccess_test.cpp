/*
 * Runs the host side of remote file access against a virtual unit on an in-memory serial line:
 * opening, closing, reading, writing, properties and the strings file. A test gives the unit its
 * files and faults, or installs a script that answers chosen requests itself, and then calls the
 * functions under test. It judges them by the requests recorded on the line, the debug output and
 * the open or window state left in the host. Faults known before the first exchange go into the
 * unit's configuration; later ones are set as rules on the running unit.
 */
#include "files/RemoteFileAccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using files_testing::Bytes;
using files_testing::Framed;
using files_testing::Get32;
using files_testing::Pattern;
using files_testing::Put16;
using files_testing::Put32;
using ::testing::HasSubstr;

constexpr uint8_t kDrive = 0x01;
// Both bytes differ, so a swapped byte order would show: requests carry it as 0x01, 0x31 and the
// trace prints 0131.
constexpr uint16_t kFileNo = 0x0131;

class RemoteFileAccessTest : public files_testing::FilesTest {
 protected:
  // Reads the whole open file through the read-ahead ring, `chunk` bytes at a time.
  Bytes ReadAll(size_t size, int32_t chunk) {
    // A failed read ends the loop with what has arrived so far, so the caller's comparison with
    // the file's data shows the loss. `chunk` must not exceed kFileBlockSize, the size of the
    // buffer.
    Bytes got;
    uint32_t offset = 0;
    while (got.size() < size) {
      uint8_t buffer[kFileBlockSize];
      // The count goes in as the bytes wanted and comes back as the bytes delivered, so it is set
      // anew on each pass. With 1500 bytes and a chunk of 128, the twelfth pass delivers the last
      // 92.
      int32_t count = chunk;
      if (!ReadFileRemote(5, kDrive, kFileNo, offset, buffer, count)) break;
      if (count == 0) break;
      got.insert(got.end(), buffer, buffer + count);
      offset += static_cast<uint32_t>(count);
    }
    return got;
  }
  bool Open() {
    // Starts at a value other than 0, so a result that was never filled in cannot pass for
    // success.
    uint8_t result = 0xEE;
    return OpenFile(5, kDrive, kFileNo, false, result) && result == 0;
  }
};

// --- Open, create, close ----------------------------------------------------------------------

TEST_F(RemoteFileAccessTest, OpenFileTracesAndSetsUpTheReadState) {
  AddFile(kDrive, kFileNo, Pattern(10, 1));
  uint8_t result = 0xEE;
  ASSERT_TRUE(OpenFile(5, kDrive, kFileNo, false, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Out(),
            "-- remote file access window size = 8\r\n"
            "RPC: OpenFile FileNo=0131 DriveNo=01 in Unit 5\r\n"
            "COMPLETE: Result=00\r\n");
  // Unit address, 0x45 0x10 and the sub-function, then the drive and the file number with its high
  // byte first.
  EXPECT_EQ(Sent(0x26), (std::vector<Bytes>{{5, 0x45, 0x10, 0x26, kDrive, 0x01, 0x31}}));
  EXPECT_TRUE(RemoteFileOpenForReading());
  EXPECT_FALSE(RemoteFileOpenForWriting());

  // A missing file: the exchange completes, the unit's result says no.
  ClearOut();
  ASSERT_TRUE(OpenFile(5, kDrive, 0x0999, false, result));
  EXPECT_EQ(result, 2);
  EXPECT_THAT(Out(), HasSubstr("RPC: OpenFile FileNo=0999 DriveNo=01 in Unit 5\r\n"
                               "COMPLETE: Result=02\r\n"));

  ClearOut();
  ASSERT_TRUE(CreateFile(5, 0x02, 0x0010, true, result));
  EXPECT_EQ(Out(),
            "-- remote file access window size = 8\r\n"
            "RPC: CreateFile FileNo=0010 DriveNo=02 in Unit 5\r\n"
            "COMPLETE: Result=00\r\n");
  // The first file was never closed here, yet after the creation only the writing state holds.
  EXPECT_FALSE(RemoteFileOpenForReading());
  EXPECT_TRUE(RemoteFileOpenForWriting());
}

TEST_F(RemoteFileAccessTest, OpenFileEchoingAnotherFileIsRetriedEightTimesThenFails) {
  AddFile(kDrive, kFileNo, Pattern(10, 1));
  // Hand-written: the echo of another file, which the fault set cannot choose.
  script = [](fake::FakeLine& l, const Bytes& p) {
    // Returning false hands the request on to the virtual unit.
    if (p[3] != 0x26) return false;
    Bytes r = {5, 0x45, 0x10, 0x26, kDrive};
    // The echo names 0x0132 and the result byte says 0, so the file number is what gives the reply
    // away.
    Put16(r, kFileNo + 1);
    r.push_back(0);
    l.Push(Framed(r));
    return true;
  };
  uint8_t result = 0xEE;
  EXPECT_FALSE(OpenFile(5, kDrive, kFileNo, false, result));
  EXPECT_EQ(Sent(0x26).size(), 8u);
  EXPECT_THAT(Out(), HasSubstr("FAILED\r\n"));
  EXPECT_THAT(Out(), ::testing::Not(HasSubstr("COMPLETE")));
  // The refused replies all carried result 0, which must not mark the file as open.
  EXPECT_FALSE(RemoteFileOpenForReading());
}

TEST_F(RemoteFileAccessTest, CloseFileWithNothingOpenStillSendsTheRequest) {
  uint8_t result = 0xEE;
  AddFile(kDrive, kFileNo, Pattern(10, 1));
  // Goes straight to the virtual unit, past OpenFile, so the unit opens the file while the host's
  // own state still says nothing is open. The returned reply is of no use here.
  UnitReply({5, 0x45, 0x10, 0x26, kDrive, 0x01, 0x31});  // the unit still has it open
  EXPECT_TRUE(CloseFile(5, kDrive, kFileNo, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Out(),
            "RPC: CloseFile FileNo=0131 DriveNo=01 in Unit 5\r\n"
            "ERROR: not open\r\n"
            "COMPLETE: Result=00\r\n");
  EXPECT_EQ(Sent(0x2C).size(), 1u);
}

TEST_F(RemoteFileAccessTest, FailedCloseLeavesTheFileOpen) {
  AddFile(kDrive, kFileNo, Pattern(10, 1));
  ASSERT_TRUE(Open());
  // The rule names the close sub-function alone and loses all its replies, so the eight tries run
  // out.
  bus.Direct().Faults().SetRules({{sim::FaultKind::kDrop, 0x2C, -1, 1.0, -1}});  // no answer
  uint8_t result = 0;
  EXPECT_FALSE(CloseFile(5, kDrive, kFileNo, result));
  // Without the unit's answer the host cannot tell that the file is closed, so it keeps its
  // reading state.
  EXPECT_TRUE(RemoteFileOpenForReading());
  EXPECT_EQ(Sent(0x2C).size(), 8u);
}

// --- Plain reads ------------------------------------------------------------------------------

TEST_F(RemoteFileAccessTest, ReadFileCopiesTheBlockAndRefusesOverlongCounts) {
  const Bytes data = Pattern(200, 3);
  AddFile(kDrive, kFileNo, data);
  uint8_t buffer[kFileBlockSize] = {};
  // Exactly what is left of the 200 bytes from offset 128 on.
  int32_t count = 72;
  ASSERT_TRUE(ReadFile(5, kDrive, kFileNo, 128, buffer, count));
  EXPECT_EQ(count, 72);
  EXPECT_EQ(Bytes(buffer, buffer + 72), Bytes(data.begin() + 128, data.end()));
  // The offset takes four bytes, high byte first, and one count byte follows it.
  EXPECT_EQ(Sent(0x27).back(), (Bytes{5, 0x45, 0x10, 0x27, kDrive, 0x01, 0x31, 0, 0, 0, 128, 72}));

  // A unit that sends more than was asked for: the reply is refused, nothing is written
  // past what the caller asked for, and the read fails after eight tries.
  // Hand-written: a count of 100 with the 16 bytes asked for, which no unit sends.
  script = [this](fake::FakeLine& l, const Bytes& p) {
    if (p[1] != 0x45 || p[3] != 0x27) return false;
    // The true reply is taken and one byte changed before framing. Index 11 is the count: four
    // leading bytes, the drive, two of file number and four of offset come before it.
    Bytes reply = *UnitReply(p);
    reply[11] = 100;
    l.Push(Framed(reply));
    return true;
  };
  // Twice the 16 bytes asked for, filled with a marker. Comparing the whole buffer shows that a
  // refused reply leaves even the requested part untouched.
  Bytes storage(32, 0xAA);
  count = 16;
  EXPECT_FALSE(ReadFile(5, kDrive, kFileNo, 0, storage.data(), count));
  EXPECT_EQ(count, 0);
  // One request from the good read above and eight from the refused one.
  EXPECT_EQ(Sent(0x27).size(), 9u);
  EXPECT_EQ(storage, Bytes(32, 0xAA));
}

TEST_F(RemoteFileAccessTest, ReadFileReportsAFailedFlashDriveWithoutRetrying) {
  AddFile(kDrive, kFileNo, Pattern(300, 3));
  unit.faults = {{sim::FaultKind::kFlashFail, 0x27, -1, 1.0, 0x100}};
  uint8_t buffer[kFileBlockSize];
  int32_t count = 128;
  EXPECT_FALSE(ReadFile(5, kDrive, kFileNo, 0x100, buffer, count));
  EXPECT_EQ(count, 0);
  // The unit did answer, and its answer is a definite failure, so the request is not repeated as
  // it would be after a lost or refused reply.
  EXPECT_EQ(Sent(0x27).size(), 1u);
  EXPECT_THAT(Out(), HasSubstr("\r\nUnit reported hardware failure, cannot read from flash "
                               "drive. Address=$00000100\r\n"));
}

// --- Read-ahead -------------------------------------------------------------------------------

TEST_F(RemoteFileAccessTest, ReadAheadRepliesOutOfOrderAreDeliveredInFileOrder) {
  const Bytes data = Pattern(1500, 5);
  AddFile(kDrive, kFileNo, data);
  ASSERT_TRUE(Open());
  // Has to be in place before the first read, which sends the whole window of eight requests.
  ReverseFirstReadAheads(8);
  // Before the real replies: one for an offset nobody asked for and one of another file;
  // both are passed over (hand-written, as the reversal).
  script = [reverse = script](fake::FakeLine& l, const Bytes& p) {
    // In a read-ahead request the offset starts at index 6. Only the request for offset 0 sets off
    // the strays, so they arrive once, ahead of the real replies.
    if (p[1] != 'G' || p[2] != '0' || Get32(p, 6) != 0) return reverse(l, p);
    Bytes stray = {5, 'G', '1', kDrive, 0x01, 0x31};
    // A block boundary (307 times 128), but far past the end of the 1500-byte file.
    Put32(stray, 0x9980);
    stray.push_back(1);
    stray.push_back(0x55);
    l.Push(Framed(stray));
    Bytes other = {5, 'G', '1', kDrive, 0x01, 0x32};
    // Offset 0 is being waited for, so only the file number 0x0132 tells this reply from a wanted
    // one.
    Put32(other, 0);
    other.push_back(1);
    other.push_back(0x66);
    l.Push(Framed(other));
    return reverse(l, p);
  };
  EXPECT_EQ(ReadAll(data.size(), kFileBlockSize), data);
  const std::vector<Bytes> asked = ReadAheads();
  // 12 blocks of data, with the window kept 7 blocks ahead of the last; none asked twice.
  ASSERT_EQ(asked.size(), 19u);
  EXPECT_EQ(asked[0], (Bytes{5, 'G', '0', kDrive, 0x01, 0x31, 0, 0, 0, 0, 128}));
  // Strictly rising offsets show that the late arrival of block 0 caused no repeated request.
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(Get32(asked[i], 6), 128 * i);
  EXPECT_THAT(Out(), ::testing::Not(HasSubstr("READ MISSING")));
}

TEST_F(RemoteFileAccessTest, ReadAheadInLongFramesAndSmallReadsServedFromTheSlot) {
  const Bytes data = Pattern(300, 9);
  AddFile(kDrive, kFileNo, data);
  unit.longReadReplies = true;
  ASSERT_TRUE(Open());
  uint8_t buffer[kFileBlockSize];
  int32_t count = 50;
  ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, 0, buffer, count));
  EXPECT_EQ(count, 50);
  EXPECT_EQ(Bytes(buffer, buffer + 50), Bytes(data.begin(), data.begin() + 50));
  EXPECT_EQ(ReadAheads().size(), 8u);
  // A block read only in part keeps its slot, so all eight still count.
  EXPECT_EQ(ReadWindowOutstanding(), 8);

  // The rest of the first block comes from its slot without a new request.
  count = 100;
  ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, 50, buffer, count));
  // A read stops at the end of its block: 100 bytes were wanted, but 128 - 50 = 78 were left.
  EXPECT_EQ(count, 78);
  EXPECT_EQ(Bytes(buffer, buffer + 78), Bytes(data.begin() + 50, data.begin() + 128));
  EXPECT_EQ(ReadAheads().size(), 8u);
  // Taking the block's last byte frees its slot. The window is topped up by the next read, not by
  // this one, so the number of requests stays at eight.
  EXPECT_EQ(ReadWindowOutstanding(), 7);

  // The remaining data, then the end of the file shows as an empty block.
  Bytes rest;
  // Reads at 128 and 256 give 128 and 44 bytes; the read at 300 then succeeds with a count of 0.
  // The end of the file is thus a success, told from a failure by the return value.
  for (uint32_t offset = 128;;) {
    count = kFileBlockSize;
    ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, offset, buffer, count));
    if (count == 0) break;
    rest.insert(rest.end(), buffer, buffer + count);
    offset += static_cast<uint32_t>(count);
  }
  EXPECT_EQ(rest, Bytes(data.begin() + 128, data.end()));
}

TEST_F(RemoteFileAccessTest, MissingReadAheadReplyIsAskedForAgain) {
  const Bytes data = Pattern(400, 2);
  AddFile(kDrive, kFileNo, data);
  // kOtherCommand matches the read-ahead traffic but not the RPC requests, so the open below is
  // still answered.
  unit.faults = {{sim::FaultKind::kDrop, sim::kOtherCommand, 1, 1.0, -1}};  // the first reply
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadAll(data.size(), kFileBlockSize), data);
  EXPECT_THAT(Out(), HasSubstr("no data received from comm port\r\n"
                               "READ MISSING FOR 00000000 - 01.0131\r\n!"));
  EXPECT_EQ(Get32(ReadAheads()[8], 6), 0u);  // the resend follows the first eight
}

// The reply that marks the end of the file is lost after a short last block: the read asks
// again for the block it misses, not for the caller's offset inside the block before it.
TEST_F(RemoteFileAccessTest, LostEndOfFileReplyAfterAShortBlockIsAskedForAgain) {
  const Bytes data = Pattern(300, 4);  // blocks at 0, 128 and 256 (44 bytes); 384 is empty
  AddFile(kDrive, kFileNo, data);
  // The third field is the number of replies lost, counted from the first: here those for 0, 128,
  // 256 and 384, the last being the empty one.
  unit.faults = {{sim::FaultKind::kDrop, sim::kOtherCommand, 4, 1.0, -1}};  // 0 to 384 lost
  ASSERT_TRUE(Open());
  Bytes got;
  for (uint32_t offset = 0;;) {
    uint8_t buffer[kFileBlockSize];
    int32_t count = kFileBlockSize;
    ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, offset, buffer, count)) << Out();
    if (count == 0) break;
    got.insert(got.end(), buffer, buffer + count);
    offset += static_cast<uint32_t>(count);
  }
  EXPECT_EQ(got, data);
  // After the 44 bytes at 256 the caller stands at 300 (0x12C), inside a block already delivered.
  // The block that is missing is the next one, 384 or 0x180.
  EXPECT_THAT(Out(), HasSubstr("READ MISSING FOR 00000180 - 01.0131\r\n"));
}

TEST_F(RemoteFileAccessTest, SilentUnitFailsTheReadAfterTwentyAttempts) {
  AddFile(kDrive, kFileNo, Pattern(400, 2));
  // With -1 as the number, the loss has no end: no read-ahead reply gets through, while the open
  // still does.
  unit.faults = {{sim::FaultKind::kDrop, sim::kOtherCommand, -1, 1.0, -1}};
  ASSERT_TRUE(Open());
  uint8_t buffer[kFileBlockSize];
  int32_t count = kFileBlockSize;
  EXPECT_FALSE(ReadFileRemote(5, kDrive, kFileNo, 0, buffer, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Occurrences("READ MISSING FOR 00000000 - 01.0131\r\n"), 20);
  // The first eight requests, then one resend after each of the first nineteen failures; the
  // twentieth gives up without another.
  EXPECT_EQ(ReadAheads().size(), 8u + 19u);
  EXPECT_THAT(Out(), HasSubstr("FAILED\r\n"));
}

TEST_F(RemoteFileAccessTest, ReadAheadReportsAFailedFlashDrive) {
  AddFile(kDrive, kFileNo, Pattern(400, 2));
  unit.faults = {{sim::FaultKind::kFlashFail, sim::kOtherCommand, -1, 1.0, -1}};
  ASSERT_TRUE(Open());
  uint8_t buffer[kFileBlockSize];
  int32_t count = kFileBlockSize;
  EXPECT_FALSE(ReadFileRemote(5, kDrive, kFileNo, 0, buffer, count));
  EXPECT_EQ(count, 0);
  // The address shown is the offset of the block that could not be read.
  EXPECT_THAT(Out(), HasSubstr("cannot read from flash drive. Address=$00000000\r\n"));
}

TEST_F(RemoteFileAccessTest, CloseFileDrainsTheReadAheadRepliesFirst) {
  // Long enough that all eight blocks of the first window (1024 bytes) carry data.
  AddFile(kDrive, kFileNo, Pattern(2000, 4));
  ASSERT_TRUE(Open());
  uint8_t buffer[kFileBlockSize];
  int32_t count = kFileBlockSize;
  ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, 0, buffer, count));
  // Seven replies still waiting.
  ASSERT_GT(RunSerialLink.ReceiveStagingCount + static_cast<int32_t>(line->incoming.size()), 11 * 7);
  ClearOut();
  uint8_t result = 0xEE;
  EXPECT_TRUE(CloseFile(5, kDrive, kFileNo, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Sent(0x2C).size(), 1u);  // answered at the first try
  EXPECT_EQ(ReadWindowOutstanding(), 0);
  EXPECT_FALSE(RemoteFileOpenForReading());
  // The exact match also shows that draining adds no lines of its own when the replies are there.
  EXPECT_EQ(Out(),
            "RPC: CloseFile FileNo=0131 DriveNo=01 in Unit 5\r\n"
            "COMPLETE: Result=00\r\n");
}

TEST_F(RemoteFileAccessTest, CloseFileEmptiesTheRingWhenTheDrainFindsNothing) {
  AddFile(kDrive, kFileNo, Pattern(2000, 4));
  ASSERT_TRUE(Open());
  // The eight replies come in one burst with block 0 last, so the first read has to take in all of
  // them before it can deliver.
  ReverseFirstReadAheads(8);
  uint8_t buffer[kFileBlockSize];
  int32_t count = kFileBlockSize;
  ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, 0, buffer, count));
  // The next request's reply never comes.
  count = kFileBlockSize;
  script = nullptr;
  bus.Direct().Faults().SetRules({{sim::FaultKind::kDrop, sim::kOtherCommand, -1, 1.0, -1}});
  // Block 128 is already in its slot, so this read succeeds although the request it sends, for
  // offset 1024, gets no reply.
  ASSERT_TRUE(ReadFileRemote(5, kDrive, kFileNo, 128, buffer, count));
  // Six blocks that arrived but were not read (256 to 896) and the one for 1024 that will not
  // come.
  EXPECT_EQ(ReadWindowOutstanding(), 7);
  uint8_t result = 0xEE;
  EXPECT_TRUE(CloseFile(5, kDrive, kFileNo, result));
  // The drain runs into a timeout waiting for block 1024; the ring is emptied all the same and the
  // close still succeeds.
  EXPECT_EQ(ReadWindowOutstanding(), 0);
  EXPECT_THAT(Out(), HasSubstr("no data received from comm port\r\n"));
}

// --- Writes -----------------------------------------------------------------------------------

TEST_F(RemoteFileAccessTest, QueuedWritesAreFlushedAndCloseWaitsForTheRest) {
  uint8_t result = 0xEE;
  ASSERT_TRUE(CreateFile(5, kDrive, kFileNo, false, result));
  const Bytes data = Pattern(300, 6);
  for (uint32_t offset = 0; offset < 256; offset += 128) {
    ASSERT_TRUE(QueueWriteBlock(5, kDrive, kFileNo, offset, data.data() + offset, 128));
  }
  // The flush waits for both blocks to be acknowledged, so the window is empty before the last,
  // shorter block is queued.
  EXPECT_TRUE(FlushFileRemote(5, kDrive, kFileNo));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
  ASSERT_TRUE(QueueWriteBlock(5, kDrive, kFileNo, 256, data.data() + 256, 44));
  // This block is left unconfirmed on purpose, so that the close has something to wait for.
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 1);
  EXPECT_TRUE(CloseFile(5, kDrive, kFileNo, result));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
  EXPECT_EQ(FileData(kDrive, kFileNo), data);
  // 11 bytes come before the data of a block.
  EXPECT_EQ(Blocks()[0].size(), 11u + 128u);
  EXPECT_FALSE(Shows("failed"));
}

// Covers two refusals: with no file open at all, and with the file open for reading only.
TEST_F(RemoteFileAccessTest, FlushWithoutAFileOpenForWritingFails) {
  AddFile(kDrive, kFileNo, Pattern(10, 1));
  EXPECT_FALSE(FlushFileRemote(5, kDrive, kFileNo));
  ASSERT_TRUE(Open());
  EXPECT_FALSE(FlushFileRemote(5, kDrive, kFileNo));
  EXPECT_EQ(Occurrences("FlushFileRemote failed\r\n"), 2);
}

TEST_F(RemoteFileAccessTest, CloseReportsAWriteThatWasNeverConfirmed) {
  uint8_t result = 0xEE;
  ASSERT_TRUE(CreateFile(5, kDrive, kFileNo, false, result));
  // The acknowledgements are lost.
  bus.Direct().Faults().SetRules({{sim::FaultKind::kDrop, sim::kOtherCommand, -1, 1.0, -1}});
  const Bytes data = Pattern(64, 6);
  ASSERT_TRUE(QueueWriteBlock(5, kDrive, kFileNo, 0, data.data(), 64));
  // The return value and the result tell different things: false for the unconfirmed block, 0 for
  // the unit's own answer. As the unit did answer, the writing state is cleared, unlike after a
  // close without any reply.
  EXPECT_FALSE(CloseFile(5, kDrive, kFileNo, result));
  EXPECT_EQ(result, 0);  // the unit closed the file
  EXPECT_FALSE(RemoteFileOpenForWriting());
  EXPECT_THAT(Out(), HasSubstr("OverlappedWriteFinish failed\r\n"));
}

// --- Properties and attributes ----------------------------------------------------------------

TEST_F(RemoteFileAccessTest, GetFileAttributesReadsSizeChecksumsAndProperties) {
  const Bytes data = {0x01};
  AddFile(kDrive, kFileNo, data, {0x01, 0x42, 0x37, 0x4B});
  uint8_t result = 0xEE;
  FileAttributes attributes;
  ASSERT_TRUE(GetFileAttributes(5, kDrive, kFileNo, 1, result, attributes));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(attributes.FileSize, 1);
  EXPECT_EQ(attributes.Checksum1, 1u);
  EXPECT_EQ(attributes.Checksum2, 2u);
  EXPECT_EQ(attributes.Properties.str(), std::string("\x01\x42\x37\x4B", 4));
  // The size passed by the caller, 1, ends the request as four bytes, high byte first.
  EXPECT_EQ(Sent(0x2F).back(), (Bytes{5, 0x45, 0x10, 0x2F, kDrive, 0x01, 0x31, 0, 0, 0, 1}));
  EXPECT_EQ(Out(),
            "RPC: GetFileAttributes FileNo=0131 DriveNo=01 in Unit 5\r\n"
            "COMPLETE: Result=00 FileSize=1 Checksum1=00000001 Checksum2=00000002 "
            "Checksum3=00000000 Checksum4=00000000\r\n"
            "Properties Length=4\r\n");

  // The longest properties text a count byte can announce.
  AddFile(kDrive, 0x0200, Pattern(5, 1), Bytes(255, 0x31));
  ASSERT_TRUE(GetFileAttributes(5, kDrive, 0x0200, 5, result, attributes));
  EXPECT_EQ(attributes.Properties.length(), 255);
}

TEST_F(RemoteFileAccessTest, SetFilePropertiesSendsTheTextWithItsLength) {
  uint8_t result = 0;
  ASSERT_TRUE(CreateFile(5, kDrive, kFileNo, false, result));
  // The longest text that is accepted; 240 bytes end the program, as the next test shows.
  const std::string text(239, 'p');
  ASSERT_TRUE(SetFileProperties(5, kDrive, kFileNo, String(text)));
  const Bytes sent = Sent(0x2B).back();
  // Eight bytes come before the text: four leading bytes, the drive, two of file number and, at
  // index 7, the length.
  ASSERT_EQ(sent.size(), 8u + 239u);
  EXPECT_EQ(sent[7], 239);
  EXPECT_EQ(FileProperties(kDrive, kFileNo), Bytes(text.begin(), text.end()));
}

TEST_F(RemoteFileAccessTest, PropertiesOf240BytesAreAnInternalError) {
  EXPECT_EQ(FatalExitCode([] { SetFileProperties(5, kDrive, kFileNo, String(std::string(240, 'p'))); }),
            1);
  EXPECT_THAT(Out(), HasSubstr("Assert Failed:RemoteFileAccess:646\r\n"));
  EXPECT_TRUE(Sent(0x2F).empty());
}

// --- Strings file -----------------------------------------------------------------------------

TEST_F(RemoteFileAccessTest, StringsRequestsGoToTheBootAddress) {
  // Strings requests are addressed to the boot address, which the fixture sets to 1, and not to
  // the software's address 5. The request checked at the end starts with that 1.
  unit.mode = sim::UnitMode::kProgrammer;
  // Read with the high byte first: 0x00001000 is Size, 0xABCDEF01 SecondWord, 0x5354 Magic and
  // 0x1234 CheckWord. The padding brings the file to 4096 bytes, the length that Size announces.
  unit.stringsFile = {0, 0, 0x10, 0, 0xAB, 0xCD, 0xEF, 0x01, 0x53, 0x54, 0x12, 0x34};
  unit.stringsFile.resize(4096, 0);
  StringFileAttributes attributes;
  ASSERT_TRUE(GetStringFileAttributes(attributes));
  EXPECT_EQ(attributes.EepromState, 1);
  EXPECT_EQ(attributes.Size, 0x1000u);
  EXPECT_EQ(attributes.SecondWord, 0xABCDEF01u);
  EXPECT_EQ(attributes.Magic, 0x5354);
  EXPECT_EQ(attributes.CheckWord, 0x1234);
  EXPECT_EQ(Out(), "GetStringFileAttributes\r\nOK - GetStringFileAttributes:01\r\n");

  const Bytes block = Pattern(100, 3);
  ASSERT_TRUE(WriteStringsBlock(0x80, block.data(), 100));
  const Bytes eeprom = Eeprom();
  EXPECT_EQ(Bytes(eeprom.begin() + 0x80, eeprom.begin() + 0x80 + 100), block);
  EXPECT_TRUE(VerifyStringsBlock(0x80, block.data(), 100));
  EXPECT_EQ(Sent(0x5A).back(), (Bytes{1, 0x45, 0x10, 0x5A, 0, 0, 0, 0x80, 100}));
}

TEST_F(RemoteFileAccessTest, StringsRequestsMarkEachFailedAttempt) {
  unit.mode = sim::UnitMode::kProgrammer;
  Silence();
  StringFileAttributes attributes;
  EXPECT_FALSE(GetStringFileAttributes(attributes));
  // One mark for each of the eight tries, the last directly followed by FAILED.
  EXPECT_EQ(Occurrences("!"), 8);
  EXPECT_THAT(Out(), HasSubstr("!FAILED\r\n"));
}

TEST_F(RemoteFileAccessTest, StringsWriteStatusAndVerifyDifferenceAreFatal) {
  unit.mode = sim::UnitMode::kProgrammer;
  const Bytes block = Pattern(128, 3);
  // Hand-written: a status the virtual unit never reports.
  script = [this](fake::FakeLine& l, const Bytes& p) {
    if (p[1] != 0x45 || p[3] != 0x59) return false;
    Bytes reply = *UnitReply(p);
    // The unit's reply comes without a CRC, so its last byte is the status.
    reply.back() = 0x05;
    l.Push(Framed(reply));
    return true;
  };
  EXPECT_EQ(FatalExitCode([&] { WriteStringsBlock(0x100, block.data(), 128); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Error writing to file:05\r\n"));
  // The fatal report closed the port, so the link has to be set up again before the next request
  // can go out.
  AfterFatalEnd();
  ClearOut();
  script = nullptr;
  ASSERT_TRUE(WriteStringsBlock(0x100, block.data(), 128));
  // The unit as it is (the block written), one byte reading back inverted.
  bus.Direct().Faults().SetRules({{sim::FaultKind::kFlip, 0x5A, -1, 1.0, 0x105}});
  EXPECT_EQ(FatalExitCode([&] { VerifyStringsBlock(0x100, block.data(), 128); }), 1);
  // The message names the start of the block, 0x100, and not the differing byte at 0x105.
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Verify file failed at 00000100\r\n"));
}

}  // namespace

}  // namespace firmcaster
