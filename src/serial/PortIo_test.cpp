/*
 * Checks the port's write, read, staging, trace and CTS routines against a fake line whose flags
 * make writes stay pending, hang or fail, make reads fail, or make the port vanish. A typical test
 * opens the line, sets its flags, queues input with Push or PushAfter, and calls a routine on
 * RunPort. It then compares the result with the writes the line recorded, the reports and the
 * console text. Time is read from a test clock, so limits can be checked to the millisecond.
 * RunSerialLink is shared with the routines: tests set ReplyTimeout there before the call and read
 * the staging counts afterwards. A test that skips OpenLine works on a closed port.
 */
#include "serial/PortIo.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "serial/testing/SerialTesting.h"

namespace firmcaster {

namespace {

using serial_testing::SerialTest;
using Bytes = std::vector<uint8_t>;

// Adding i / 256 makes each 256-byte stretch differ from the one before: index 0 gives 0, but
// index 256 gives 1792 + 1, which is 1 as a byte. Without it the pattern would repeat every 256
// bytes and a piece misplaced by that distance would go unnoticed.
Bytes Sequence(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

// Shows where a block was cut into separate writes, which line.written cannot tell because it
// holds the bytes joined together.
std::vector<size_t> WriteSizes(const fake::FakeLine& line) {
  std::vector<size_t> sizes;
  for (const Bytes& w : line.writes) sizes.push_back(w.size());
  return sizes;
}

class PortIoTest : public SerialTest {};

// --- Writes through the transmit ring -------------------------------------------------------

TEST_F(PortIoTest, LargeWriteIsCutByFreeSpaceAndRingEnd) {
  fake::FakeLine& line = OpenLine();
  line.writes_pending = true;
  const Bytes data = Sequence(70000);
  // The block is larger than the 65536-byte ring, so the call has to retire its first write itself
  // before it can start the rest. At most 65535 bytes are in the ring at once, and 65535 + 1 +
  // 4464 makes 70000.
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, data.data(), 70000), 70000);
  // Free space limits the first, the end of the ring the second; the third starts at 0.
  EXPECT_EQ(WriteSizes(line), (std::vector<size_t>{65535, 1, 4464}));
  EXPECT_TRUE(FlushWrites(RunPort));
  EXPECT_EQ(line.written, data);
  // 70000 bytes from position 0 go once round the ring: 70000 - 65536 = 4464. Head and tail
  // meeting there means the ring is empty again.
  EXPECT_EQ(RunPort.headPos, 4464u);
  EXPECT_EQ(RunPort.tailPos, 4464u);
  EXPECT_EQ(PendingWrites(), 0);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(PortIoTest, WriteNearTheRingEndWrapsToPositionZero) {
  fake::FakeLine& line = OpenLine();
  line.writes_pending = true;
  // Equal positions mean an empty ring, so only the ring's end can cut this write: 65536 - 65000 =
  // 536 bytes fit before it, and the other 464 start at 0.
  RunPort.headPos = RunPort.tailPos = 65000;
  const Bytes data = Sequence(1000);
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, data.data(), 1000), 1000);
  EXPECT_EQ(WriteSizes(line), (std::vector<size_t>{536, 464}));
  EXPECT_EQ(line.written, data);
  EXPECT_TRUE(FlushWrites(RunPort));
}

TEST_F(PortIoTest, WritesFinishedAtOnceAreRetiredAsComplete) {
  fake::FakeLine& line = OpenLine();
  const Bytes frame = Sequence(20);
  // There is no flush between the writes, so 300 of them succeed only if finished ones give their
  // slots back along the way; no more than 255 can be pending at once.
  for (int i = 0; i < 300; ++i) {  // the slot indices wrap past 255
    ASSERT_EQ(WriteCommPortOverlapped(RunPort, frame.data(), 20), 20);
  }
  line.Push({1, 2, 3});
  uint8_t buffer[8];
  EXPECT_EQ(ReadCommPortOverlapped(RunPort, buffer, 8), 3);
  EXPECT_TRUE(FlushWrites(RunPort));
  EXPECT_EQ(line.written.size(), 6000u);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(PortIoTest, HeldLineEndsWritesAfterTheWriteLimit) {
  fake::FakeLine& line = OpenLine();
  line.hold_writes = true;
  const Bytes data = Sequence(100);
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, data.data(), 100), 100);
  // A result of 0 means the wait ran out, not that the write failed: the write stays pending and
  // the flush below still has to deal with it.
  EXPECT_EQ(CompleteOldestWrite(RunPort, 50), 0);  // still running
  EXPECT_FALSE(FlushWrites(RunPort));              // ends after 1000 ms + 1 ms per byte
  // The limit for 100 bytes is 1000 + 100 = 1100 ms, counted from the start of the write. The 50
  // ms already spent in CompleteOldestWrite are part of it; a limit restarted by the flush would
  // end at 1150.
  EXPECT_EQ(clock.TickCount(), 1100u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Write error: TIMEOUT"}));
  EXPECT_EQ(PendingWrites(), 0);
}

TEST_F(PortIoTest, FullSlotsWaitForTheOldestWriteWithoutHanging) {
  fake::FakeLine& line = OpenLine();
  line.hold_writes = true;
  const uint8_t byte = 0x55;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(WriteCommPortOverlapped(RunPort, &byte, 1), 1);
  EXPECT_EQ(PendingWrites(), 255);
  // The 256th write needs a slot: the oldest write is waited for until its limit ends it.
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, &byte, 1), -1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Write error: TIMEOUT"}));
  EXPECT_GE(clock.TickCount(), 1001u);
  // The refused byte never reached the line: its slot is obtained before the write is started, and
  // the timeout of the oldest write makes the call return -1 first.
  EXPECT_EQ(line.writes.size(), 255u);
}

TEST_F(PortIoTest, FailedWriteReportsTheLineErrorAndGivesItsSlotBack) {
  fake::FakeLine& line = OpenLine();
  line.fail_writes = true;
  // Two line errors are set but one is reported: parity takes precedence over break. The system's
  // own error text comes before it.
  line.line_errors = platform::kLineParity | platform::kLineBreak;
  const Bytes data = Sequence(10);
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, data.data(), 10), -1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Error: The request could not be performed because of an I/O device "
                          "error.",
                          "Comm port parity error"}));
  EXPECT_EQ(PendingWrites(), 0);
  // The failure is not counted again by the next read or write.
  line.fail_writes = false;
  // Errors already reported would otherwise still be found by the last check, which must see only
  // what the next read and write add.
  Reports().clear();
  uint8_t buffer[4];
  EXPECT_EQ(ReadCommPortOverlapped(RunPort, buffer, 4), 0);
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, data.data(), 10), 10);
  EXPECT_TRUE(FlushWrites(RunPort));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(PortIoTest, ReadRetiresAFinishedWriteAndTracesTheBytes) {
  fake::FakeLine& line = OpenLine();
  line.writes_pending = true;
  const Bytes frame = {0xF0, 0x41};
  ASSERT_EQ(WriteCommPortOverlapped(RunPort, frame.data(), 2), 2);
  line.Push({0x01, 0x45, 0x10});
  uint8_t buffer[16];
  EXPECT_EQ(ReadCommPortOverlapped(RunPort, buffer, 16), 3);
  // No flush was called, so it is the read that retired the finished write. Callers that alternate
  // writes and reads therefore do not pile up pending slots.
  EXPECT_EQ(PendingWrites(), 0);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"<WriteCommPortOverlapped(2) F0 41>",
                                                 "[ReadCommPortOverlapped(3) 01 45 10]"}));
}

TEST_F(PortIoTest, FailedReadReportsAndReturnsMinusOne) {
  fake::FakeLine& line = OpenLine();
  line.fail_reads = true;
  line.line_errors = platform::kLineOverrun;
  uint8_t buffer[4];
  EXPECT_EQ(ReadCommPortOverlapped(RunPort, buffer, 4), -1);
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Error: The pipe has been ended.", "Comm port overrun"}));
}

// --- Staging buffers ------------------------------------------------------------------------

TEST_F(PortIoTest, ReceiveBlockWaitsForBytesWithinTheReplyTimeout) {
  fake::FakeLine& line = OpenLine();
  RunSerialLink.ReplyTimeout = 100;
  uint8_t out[16] = {};

  // 4 of 10 bytes arrive, then nothing: the 4 after the time limit, nothing left behind.
  line.Push({1, 2, 3, 4});
  EXPECT_EQ(ReceiveBlock(RunPort, out, 10), 4);
  // The clock has to pass the limit, not just reach it, before a short block is returned.
  EXPECT_GT(clock.TickCount(), 100u);
  EXPECT_EQ(RunSerialLink.ReceiveStagingCount, 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));

  // 12 arrive for 5: the other 7 wait for the next call, which returns at once.
  line.Push(Sequence(12));
  const uint32_t before = clock.TickCount();
  EXPECT_EQ(ReceiveBlock(RunPort, out, 5), 5);
  EXPECT_EQ(ReceiveBlock(RunPort, out, 7), 7);
  EXPECT_EQ(clock.TickCount(), before);
  const Bytes twelve = Sequence(12);
  // The second call writes from the start of out again, so its seven bytes are numbers 5 to 11 of
  // the twelve, in their order of arrival.
  EXPECT_EQ(Bytes(out, out + 7), Bytes(twelve.begin() + 5, twelve.end()));
  // The total runs on across calls: 4 bytes from the first exchange and 12 from the second.
  EXPECT_EQ(RunSerialLink.TotalBytesReceived, 16);
}

TEST_F(PortIoTest, ReceiveBlockReturnsWhenTheLastByteArrives) {
  fake::FakeLine& line = OpenLine();
  RunSerialLink.ReplyTimeout = 1000;
  line.PushAfter(3, {1, 2, 3});
  // Both delays count from now, so the last byte arrives at 7 ms, not at 3 + 7 = 10.
  line.PushAfter(7, {4, 5, 6});
  uint8_t out[6];
  EXPECT_EQ(ReceiveBlock(RunPort, out, 6), 6);
  EXPECT_EQ(clock.TickCount(), 7u);  // no fixed tick added to the exchange
}

TEST_F(PortIoTest, ReceiveBlockKeepsReadingAfterAFailedRead) {
  fake::FakeLine& line = OpenLine();
  RunSerialLink.ReplyTimeout = 50;
  line.fail_reads = true;
  uint8_t out[4];
  // A failed read counts as no bytes and the waiting goes on, so the result is 0, not -1, and
  // comes only after the time limit.
  EXPECT_EQ(ReceiveBlock(RunPort, out, 4), 0);
  EXPECT_GT(clock.TickCount(), 50u);
  EXPECT_NE(console.out.find("[RECEIVE FAIL]"), std::string::npos);
}

TEST_F(PortIoTest, PortThatHasGoneEndsTheRunAtOnceNamingIt) {
  // An adapter pulled out (or the far end closed): no retries until the reply time limit,
  // no "[RECEIVE FAIL]" lines, one fatal message naming the port.
  struct Case {
    const char* what;
    std::function<void()> action;
  } cases[] = {
      {"receive", [] { uint8_t out[4]; ReceiveBlock(RunPort, out, 4); }},
      {"write", [] { const uint8_t b[2] = {1, 2}; WriteCommPortOverlapped(RunPort, b, 2); }},
  };
  for (const Case& c : cases) {
    fake::FakeLine& line = OpenLine();
    RunSerialLink.ReplyTimeout = 1000;
    line.gone = true;
    console.out.clear();
    // The clock runs on from case to case, so each one is measured against its own start.
    const uint32_t start = clock.TickCount();
    EXPECT_EQ(fatal_testing::FatalExitCode(c.action), 1) << c.what;
    EXPECT_EQ(clock.TickCount(), start) << c.what;
    EXPECT_NE(console.out.find("Fatal Error: COM4 has been disconnected (Error: The pipe has "
                               "been ended.)"),
              std::string::npos)
        << c.what << ": " << console.out;
    EXPECT_EQ(console.out.find("[RECEIVE FAIL]"), std::string::npos) << c.what;
    // Drops the lost port so that the next case begins with a fresh line.
    RunPort.Reset();
  }
}

TEST_F(PortIoTest, ReceiveBlockNeverDeliversMoreThanTheStagingBuffer) {
  fake::FakeLine& line = OpenLine();
  line.Push(Sequence(70000));
  // The 16 extra bytes hold a known value, so a copy running past the staging size would show in
  // the first of them.
  std::vector<uint8_t> out(kStagingSize + 16, 0xEE);
  EXPECT_EQ(ReceiveBlock(RunPort, out.data(), 70000), kStagingSize);
  EXPECT_EQ(clock.TickCount(), 0u);  // a full staging buffer is all it can deliver
  EXPECT_EQ(out[kStagingSize], 0xEE);
  // The bytes over the cap are not lost: the next call delivers the remaining 70000 - 65536 =
  // 4464.
  EXPECT_EQ(ReceiveBlock(RunPort, out.data(), 70000), 70000 - kStagingSize);
}

TEST_F(PortIoTest, ReadBlockTimedCollectsWhatArrivesWithinTheLimit) {
  fake::FakeLine& line = OpenLine();
  RunSerialLink.ReplyTimeout = 100;
  line.PushAfter(20, {'O', 'K'});
  line.PushAfter(150, {'!'});
  uint8_t out[80];
  // The bytes due at 20 ms fall within the 100 ms limit and the one due at 150 ms does not, hence
  // 2.
  EXPECT_EQ(ReadBlockTimed(RunPort, out, 80), 2);
  EXPECT_GE(clock.TickCount(), 100u);
  line.fail_reads = true;
  // Unlike ReceiveBlock, which returns 0 after failing reads, this routine passes the failure on
  // as -1.
  EXPECT_EQ(ReadBlockTimed(RunPort, out, 80), -1);
}

TEST_F(PortIoTest, TransmitBlockTruncatesAtTheStagingSize) {
  // No line is opened here, as filling the staging buffer needs no open port. It leaves room for 6
  // bytes, so the 10 that follow are cut to 6, and the return value tells the caller how many were
  // taken.
  const Bytes big = Sequence(kStagingSize - 6);
  EXPECT_EQ(TransmitBlock(RunPort, big.data(), static_cast<int32_t>(big.size())), kStagingSize - 6);
  const Bytes more = Sequence(10);
  EXPECT_EQ(TransmitBlock(RunPort, more.data(), 10), 6);
  EXPECT_EQ(RunSerialLink.TransmitStagingCount, kStagingSize);
  EXPECT_EQ(Bytes(TransmitStaging + kStagingSize - 6, TransmitStaging + kStagingSize),
            Bytes(more.begin(), more.begin() + 6));
  EXPECT_NE(console.out.find("<TRANSMIT BUFFER OVERFLOW>"), std::string::npos);
}

// --- Trace and CTS --------------------------------------------------------------------------

TEST_F(PortIoTest, TraceBlockShowsLengthAndAtMost17Bytes) {
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{0x01, 0x45, 0x10}, "[ReadCommPortOverlapped(3) 01 45 10]"},
      {{}, "[ReadCommPortOverlapped]"},
      {Bytes(20, 0xAB),
       "[ReadCommPortOverlapped(20) AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB...]"},
      {Bytes(17, 0x0F),
       "[ReadCommPortOverlapped(17) 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F]"},
  };
  // The cases cover both sides of the cap: 17 bytes are shown in full without dots, while 20 show
  // 17 and the dots but still give the true length. An empty block has neither a count nor a
  // space.
  for (const Case& c : cases) {
    Reports().clear();
    TraceBlock("[ReadCommPortOverlapped", c.bytes.data(), static_cast<int32_t>(c.bytes.size()),
               "]");
    EXPECT_EQ(Reports(), std::vector<std::string>{c.text});
  }
}

TEST_F(PortIoTest, WaitForCtsSeesTheLineOrGivesUpAfterASecond) {
  fake::FakeLine& line = OpenLine();
  line.cts = true;
  EXPECT_TRUE(WaitForCts());
  EXPECT_EQ(clock.TickCount(), 0u);  // the first poll
  EXPECT_NE(console.out.find("-- CTS signal received from unit"), std::string::npos);

  line.cts = false;
  line.fail_cts_query = true;
  const uint32_t start = clock.TickCount();
  EXPECT_FALSE(WaitForCts());
  EXPECT_GT(clock.TickCount() - start, 1000u);
  EXPECT_EQ(Errors().size(), 1u);  // one report for a run of failing queries
  EXPECT_NE(console.out.find("-- no CTS signal received from unit, overlapped mode disabled"),
            std::string::npos);

  // With the query working and CTS on, the missing modem lines are the only reason left for a
  // false result.
  line.fail_cts_query = false;
  line.cts = true;
  line.cts_supported = false;  // no modem lines: CTS reads as off
  EXPECT_FALSE(WaitForCts());
}

TEST_F(PortIoTest, EveryOperationOnAClosedPortFails) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(WriteCommPortOverlapped(RunPort, buffer, 4), -1);
  EXPECT_EQ(ReadCommPortOverlapped(RunPort, buffer, 4), -1);
  EXPECT_EQ(CompleteOldestWrite(RunPort, 0), -1);
  EXPECT_FALSE(FlushWrites(RunPort));
  EXPECT_EQ(ReadBlockTimed(RunPort, buffer, 4), -1);
  EXPECT_FALSE(WaitForCts());
  for (const std::string& e : Errors()) EXPECT_EQ(e, kPortNotOpenText);
  // The loop above would also pass with no reports at all, so this makes sure that the failures
  // were really reported.
  EXPECT_FALSE(Errors().empty());
}

}  // namespace

}  // namespace firmcaster
