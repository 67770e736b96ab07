// The windowed transfers through their interface (Window.h); the groups below follow the files
// of the ring mechanism and the layouts.
#include "protocol/Window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/BlockCarrier.h"
#include "protocol/testing/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using frame_testing::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp stores this as the link's BootAddress and RpcHead puts it first in the replies; IsAck
// accepts a reply only when the two agree.
constexpr uint8_t kBoot = 1;

using frame_testing::Framed;
using frame_testing::Get16;
using frame_testing::Get32;
using frame_testing::Put16;
using frame_testing::Put32;

// Steps of 3 modulo 256 repeat only after 256 bytes, so neighbouring 128-byte pieces differ: with
// seed 11, byte 0 is 11 and byte 128 is 139. A piece sent from the wrong offset is therefore
// noticed.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

// Acknowledgement frames as the units send them.
Bytes RpcHead(uint8_t command) { return {kBoot, 0x45, 0x10, command}; }
// Four head bytes, the 16-bit chunk offset that serves as the key, and a closing zero; Framed
// completes the frame with its two check bytes.
Bytes ChunkAck(uint8_t command, uint16_t offset) {
  Bytes p = RpcHead(command);
  Put16(p, offset);
  p.push_back(0);
  return Framed(p);
}
// The command is fixed at 0x20, the windowed programmer write, and the address is the key that
// WaitSelective looks up.
Bytes ProgrammerAck(uint32_t address, uint8_t status = 0) {
  Bytes p = RpcHead(0x20);
  Put32(p, address);
  p.push_back(status);
  return Framed(p);
}
// The count byte is 16 whatever the length of the block. The waiter does not compare it, so tests
// with 8-byte or 128-byte blocks can use this helper too; it only shows up in the ACK MISSING
// line.
Bytes McuAck(uint8_t command, uint16_t sequence, uint32_t address, uint8_t result = 0) {
  Bytes p = RpcHead(command);
  Put16(p, sequence);
  Put32(p, address);
  p.push_back(16);
  p.push_back(result);
  return Framed(p);
}
// The tests use code '3' for an accepted block and '4' for a refused one. Unit 0x05, drive 0x01
// and file 0x0131 are fixed here, so a test must queue its blocks for the same three values.
Bytes FileAck(char code, uint32_t offset, uint8_t result = 0) {
  Bytes p = {0x05, 'G', static_cast<uint8_t>(code), 0x01};
  Put16(p, 0x0131);
  Put32(p, offset);
  p.push_back(128);
  p.push_back(result);
  return Framed(p);
}
// Carries the 32-bit file offset as key, then a count fixed at 128, then the status that the ring
// stores with the slot.
Bytes StringsAck(uint32_t offset, uint8_t status = 0) {
  Bytes p = RpcHead(0x59);
  Put32(p, offset);
  p.push_back(128);
  p.push_back(status);
  return Framed(p);
}

// Plays the unit on a fake serial line. Code under test writes to RunPort, Receive unpacks and
// records each frame, and answer may push a reply that the next read finds. A test can also Push
// acknowledgements by hand to choose their order, or leave answer unset so that the unit stays
// silent.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    RunSettings = RunSettingsRecord{};
    // ACK MISSING and FAILED go to the debug sink, so debug output has to be on for the tests that
    // look for them.
    RunSettings.DebugOn = true;
    RunSettings.DetailedDebug = true;
    RunSettings.PortNumber = 1;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    line = &ports.Add(1);
    line->responder = [this](fake::FakeLine& l, const Bytes& frame) { Receive(l, frame); };
    ports.Install();
    // Rings and limits are process-wide, and this empties them so that no block or limit of an
    // earlier test remains. The boot address is set afterwards, so the reset cannot undo it.
    ResetLinkState();
    RunLink.BootAddress = kBoot;
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = 100;
    lpc.McuType = kMcuLpc1768;
    h8s.McuType = kMcuH8S2145;
  }
  // The clock and console are members of the fixture, so the platform must let go of them before
  // the fixture is destroyed. The global settings are put back for the tests that follow.
  void TearDown() override {
    fake::FakePorts::Uninstall();
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

  // The unit's side: every write is one frame; its packet is kept and handed to answer.
  void Receive(fake::FakeLine& l, const Bytes& frame) {
    if (frame.empty()) return;
    size_t start = 0;
    // A length-framed request starts with 0xF1 and the number of bytes that follow those two. The
    // packets in these tests begin with a unit address of 1, 5 or 7, so the two forms cannot be
    // confused.
    if (frame[0] == 0xF1) {
      EXPECT_EQ(frame[1], static_cast<uint8_t>(frame.size() - 2));
      start = 2;
    }
    Bytes packet(frame.begin() + start, frame.end());
    // The CRC run over a packet together with its own check bytes gives 0 when the packet is
    // intact.
    EXPECT_EQ(Crc16(packet.data(), packet.size()), 0) << "damaged request";
    // Without the check bytes, the recorded packet can be compared with an expected one built
    // field by field.
    packet.resize(packet.size() - 2);
    if (RunLink.ProxyMode) packet.erase(packet.begin(), packet.begin() + 5);  // the proxy header
    // Kept in step with requests: entry i tells whether requests[i] came with the length prefix.
    framedWithLength.push_back(start == 2);
    requests.push_back(packet);
    // Runs after the packet is recorded, inside the write itself, so a reply pushed here is
    // already waiting when the code under test starts to read.
    if (answer) answer(l, packet);
  }
  void Push(const Bytes& bytes) { line->Push(bytes); }
  std::string Out() const { return console.out; }
  // Forgets the output so far, with any line end the console still holds back.
  void ClearOut() {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
  }

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  std::vector<Bytes> requests;
  std::vector<bool> framedWithLength;
  // Receives the bare packet, without length prefix, proxy header or check bytes, so field
  // positions are the same with and without a proxy. While it is empty the unit says nothing.
  std::function<void(fake::FakeLine&, const Bytes&)> answer;
  Unit lpc;
  Unit h8s;
};

// --- The ring mechanism (WindowRing.cpp), through the programmer blocks ----------------------

TEST_F(WindowTest, EarlyAcknowledgementsAreMarkedAndRetireLaterWithoutReading) {
  RunLink.SetDuplexComms(true);
  const Bytes data = Pattern(128, 1);
  for (uint32_t address : {0x1000u, 0x1080u, 0x1100u}) {
    ASSERT_TRUE(WriteProgrammerBlock(address, data.data(), 128));
  }
  ASSERT_EQ(requests.size(), 3u);
  Bytes expected = RpcHead(0x20);
  Put32(expected, 0x1080);
  expected.push_back(128);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(requests[1], expected);
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 3);

  Push(ProgrammerAck(0x1080));
  Push(ProgrammerAck(0x1100));
  Push(ProgrammerAck(0x1000));
  EXPECT_TRUE(WaitProgrammerBlock());
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 2);
  // The "!" mark ends its console line before the next line.
  EXPECT_THAT(Out(), HasSubstr("ACK MISSING FOR 00001000 - GOT 1 FC45 $1020 $00001080 0\r\n!\r\n"
                               "ACK MISSING FOR 00001000 - GOT 1 FC45 $1020 $00001100 0\r\n!"));
  ClearOut();
  EXPECT_TRUE(WaitProgrammerBlock());
  EXPECT_TRUE(WaitProgrammerBlock());
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 0);
  EXPECT_EQ(Out(), "");  // nothing read, nothing missing
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_TRUE(WaitProgrammerBlock());  // nothing outstanding
}

TEST_F(WindowTest, SilentUnitGetsTheOldestBlockTwentyMoreTimesThenTheRingIsEmptied) {
  RunLink.SetDuplexComms(true);
  const Bytes data = Pattern(64, 9);
  ASSERT_TRUE(WriteProgrammerBlock(0x2000, data.data(), 64));
  ASSERT_TRUE(WriteProgrammerBlock(0x2040, data.data(), 64));
  EXPECT_FALSE(WaitProgrammerBlock());
  ASSERT_EQ(requests.size(), 2u + 20u);
  for (size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i], requests[0]) << i;
  EXPECT_THAT(Out(), HasSubstr("ACK MISSING FOR 00002000 - GOT 0 FC00 $0000 $00000000 0\r\n!"));
  EXPECT_THAT(Out(), HasSubstr("!\r\nFAILED"));
  // The next transfer starts with nothing outstanding.
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 0);
  ASSERT_TRUE(WriteProgrammerBlock(0x3000, data.data(), 64));
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 1);
}

TEST_F(WindowTest, WindowLimitHoldsBackTheNextBlockUntilTheOldestIsRetired) {
  RunLink.SetDuplexComms(true);
  SetWindowLimit(WindowRing::kProgrammerBlocks, 1);
  answer = [](fake::FakeLine& l, const Bytes& p) { l.Push(ProgrammerAck(Get32(p, 4))); };
  const Bytes data = Pattern(16, 2);
  for (uint32_t address : {0x100u, 0x110u, 0x120u}) {
    ASSERT_TRUE(WriteProgrammerBlock(address, data.data(), 16));
    EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 1);
  }
  EXPECT_TRUE(DrainProgrammerBlocks());
  EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerBlocks), 0);
  EXPECT_EQ(requests.size(), 3u);

  SetWindowLimit(WindowRing::kStringsBlocks, 0);
  EXPECT_EQ(WindowLimit(WindowRing::kStringsBlocks), 1);
  SetWindowLimit(WindowRing::kStringsBlocks, 50);
  EXPECT_EQ(WindowLimit(WindowRing::kStringsBlocks), 8);  // 9 slots hold 8 blocks
  SetWindowLimit(WindowRing::kMcuBlocks, 50);
  EXPECT_EQ(WindowLimit(WindowRing::kMcuBlocks), 16);
}

TEST_F(WindowTest, BlockLongerThanASlotIsRefusedInDuplexMode) {
  RunLink.SetDuplexComms(true);
  const Bytes data = Pattern(129, 0);
  EXPECT_FALSE(WriteProgrammerBlock(0x100, data.data(), 129));
  EXPECT_FALSE(WriteMcuBlock(lpc, 0x100, data.data(), 129, true));
  EXPECT_FALSE(SendStringsBlock(0, data.data(), 129));
  EXPECT_THAT(Out(), HasSubstr("ERROR: window block too long (129)"));
  EXPECT_TRUE(requests.empty());
}

// --- MCU blocks (McuWindow.cpp): cumulative acknowledgement ----------------------------------

TEST_F(WindowTest, McuAcknowledgementRetiresEveryBlockUpToItsSequence) {
  RunLink.SetDuplexComms(true);
  RunLink.McuBlockSequence = 3;
  const Bytes data = Pattern(16, 4);
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(WriteMcuBlock(lpc, 0x2000 + i * 16, data.data(), 16, i == 0));
  }
  ASSERT_EQ(requests.size(), 5u);
  Bytes first = RpcHead(0x41);
  Put16(first, 0x8003);  // sequence 3, first piece of its record
  Put32(first, 0x2000);
  first.push_back(16);
  first.insert(first.end(), data.begin(), data.end());
  EXPECT_EQ(requests[0], first);
  EXPECT_EQ(Get16(requests[4], 4), 7u);
  EXPECT_EQ(RunLink.McuBlockSequence, 8);

  Push(McuAck(0x41, 5, 0x2020));
  EXPECT_TRUE(WaitMcuBlock(lpc));
  EXPECT_EQ(WindowOutstanding(WindowRing::kMcuBlocks), 2);  // 3, 4 and 5 retired at once

  // A damaged acknowledgement: every outstanding block goes again, oldest first.
  Bytes damaged = McuAck(0x41, 6, 0x2030);
  damaged[5] ^= 0x40;
  Push(damaged);
  answer = [](fake::FakeLine& l, const Bytes& p) {
    if ((Get16(p, 4) & 0x7FFF) == 7) l.Push(McuAck(0x41, 7, 0x2040));
  };
  ClearOut();
  EXPECT_TRUE(WaitMcuBlock(lpc));
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[5], requests[3]);
  EXPECT_EQ(requests[6], requests[4]);
  EXPECT_THAT(Out(), HasSubstr("[BAD CRC (14) "));
  EXPECT_THAT(Out(), HasSubstr("ACK MISSING FOR 0006 - GOT 0 FC00 $0000 0000 $00000000 0\r\n!"));
  EXPECT_EQ(WindowOutstanding(WindowRing::kMcuBlocks), 0);
}

TEST_F(WindowTest, McuAcknowledgementOlderThanTheOldestBlockIsMissing) {
  RunLink.SetDuplexComms(true);
  RunLink.McuBlockSequence = 10;
  const Bytes data = Pattern(8, 4);
  ASSERT_TRUE(WriteMcuBlock(h8s, 0x4000, data.data(), 8, false));
  EXPECT_EQ(requests[0][3], 0x31);  // the H8S2145 form
  Push(McuAck(0x31, 9, 0x3FF8));
  Push(McuAck(0x31, 10, 0x4000));
  EXPECT_TRUE(WaitMcuBlock(h8s));
  EXPECT_THAT(Out(), HasSubstr("ACK MISSING FOR 000A - GOT 1 FC45 $1031 0009 $00003FF8 16\r\n!"));
  EXPECT_EQ(WindowOutstanding(WindowRing::kMcuBlocks), 0);
}

// --- Failures the unit reports (WindowRing.cpp, FileWindow.cpp) -------------------------------

TEST_F(WindowTest, UnitReportedFailureFailsTheTransferAndEmptiesTheRing) {
  RunLink.SetDuplexComms(true);
  const Bytes data = Pattern(128, 7);
  struct Case {
    const char* name;
    WindowRing ring;
    std::function<bool()> queue;
    Bytes ack;
    std::function<bool()> wait;
    const char* message;
  } cases[] = {
      {"MCU blocks", WindowRing::kMcuBlocks,
       [&] { return WriteMcuBlock(lpc, 0x8000, data.data(), 128, true); },
       McuAck(0x41, 0, 0x8000, 0x03), [&] { return WaitMcuBlock(lpc); },
       "\r\nUnit reported hardware failure, cannot write to MCU flash memory. "
       "Address=$00008000, Result=03\r\n"},
      {"file blocks", WindowRing::kFileBlocks,
       [&] { return QueueFileBlock(0x05, 0x01, 0x0131, 0x80, data.data(), 128); },
       FileAck('3', 0x80, 0x07), [&] { return WaitFileBlock(0x05, 0x01, 0x0131); },
       "\r\nUnit reported hardware failure, cannot write to flash drive. "
       "Address=$00000080, Result=07\r\n"},
      {"strings blocks", WindowRing::kStringsBlocks,
       [&] { return SendStringsBlock(0x100, data.data(), 128); }, StringsAck(0x100, 0x02),
       [&] { return WaitStringsBlock(); },
       "\r\nUnit reported hardware failure, cannot write to flash drive. "
       "Address=$00000100, Result=02\r\n"},
  };
  for (const Case& c : cases) {
    ClearOut();
    ASSERT_TRUE(c.queue()) << c.name;
    ASSERT_TRUE(c.queue()) << c.name;
    Push(c.ack);
    EXPECT_FALSE(c.wait()) << c.name;
    EXPECT_THAT(Out() + "\r\n", HasSubstr(c.message)) << c.name;
    EXPECT_EQ(WindowOutstanding(c.ring), 0) << c.name;
  }
}

// --- Strings blocks (StringsWindow.cpp) --------------------------------------------------------

TEST_F(WindowTest, EarlyStringsAcknowledgementKeepsItsFailureStatus) {
  RunLink.SetDuplexComms(true);
  const Bytes data = Pattern(128, 3);
  ASSERT_TRUE(SendStringsBlock(0, data.data(), 128));
  ASSERT_TRUE(SendStringsBlock(128, data.data(), 128));
  Push(StringsAck(128, 0x09));  // early, and reporting a failure
  Push(StringsAck(0));
  EXPECT_TRUE(WaitStringsBlock());
  // The strings ring marks the missing acknowledgement with "!" only.
  EXPECT_THAT(Out(), Not(HasSubstr("ACK MISSING")));
  EXPECT_THAT(Out(), HasSubstr("!!"));
  EXPECT_FALSE(WaitStringsBlock());
  EXPECT_THAT(Out(), HasSubstr("Address=$00000080, Result=09"));
  EXPECT_EQ(WindowOutstanding(WindowRing::kStringsBlocks), 0);
}

TEST_F(WindowTest, StringsBlocksFinishWhenEveryBlockIsAcknowledged) {
  RunLink.SetDuplexComms(true);
  SetWindowLimit(WindowRing::kStringsBlocks, 2);
  answer = [](fake::FakeLine& l, const Bytes& p) { l.Push(StringsAck(Get32(p, 4))); };
  const Bytes data = Pattern(300, 5);
  for (uint32_t offset = 0; offset < 300; offset += 100) {
    ASSERT_TRUE(SendStringsBlock(offset, data.data() + offset, 100));
    EXPECT_LE(WindowOutstanding(WindowRing::kStringsBlocks), 2);
  }
  EXPECT_TRUE(FinishStringsBlocks());
  EXPECT_EQ(WindowOutstanding(WindowRing::kStringsBlocks), 0);
  Bytes expected = RpcHead(0x59);
  Put32(expected, 200);
  expected.push_back(100);
  expected.insert(expected.end(), data.begin() + 200, data.end());
  EXPECT_EQ(requests[2], expected);
}

// --- File blocks and their recovery (FileWindow.cpp) ------------------------------------------

TEST_F(WindowTest, FileBlocksUseTheLongFrameOnlyWhenFileAndUnitTakeIt) {
  // All four combinations of the flag the file was opened with and the flag of the unit; one alone
  // keeps the 'G' form, and only both together give 'H' with its additional byte. What follows the
  // head is the same in each case.
  const Bytes data = {0xDE, 0xAD};
  struct Case {
    bool fileLongFrames;
    bool unitLongFrames;
    Bytes head;
  } cases[] = {
      {false, false, {0x05, 'G', '2'}},
      {true, false, {0x05, 'G', '2'}},
      {false, true, {0x05, 'G', '2'}},
      {true, true, {0x05, 'H', 0x04, '2'}},
  };
  for (const Case& c : cases) {
    requests.clear();
    StartFileRing(c.fileLongFrames);
    RunLink.LongFramesAllowed = c.unitLongFrames;
    SendFileBlock(0x05, 0x01, 0x0131, 0x00010080, data.data(), 2);
    Bytes expected = c.head;
    expected.push_back(0x01);
    Put16(expected, 0x0131);
    Put32(expected, 0x00010080);
    expected.push_back(2);
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected) << c.fileLongFrames << c.unitLongFrames;
    // The length prefix is used in either form, so it does not depend on the long frame.
    EXPECT_TRUE(framedWithLength[framedWithLength.size() - 1]);
  }
}

TEST_F(WindowTest, FileAcknowledgementRetiresEveryBlockUpToItsOffset) {
  StartFileRing(false);
  const Bytes data = Pattern(128, 6);
  for (uint32_t offset = 0; offset < 4 * 128; offset += 128) {
    // Four blocks fit within the default limit of 8, so none of these calls waits for a reply.
    ASSERT_TRUE(QueueFileBlock(0x05, 0x01, 0x0131, offset, data.data(), 128));
  }
  Push(FileAck('3', 0));        // the oldest alone
  Push(FileAck('3', 0));        // a repeat: older than the oldest, skipped
  Push(FileAck('3', 3 * 128));  // the rest at once
  EXPECT_TRUE(WaitFileBlock(0x05, 0x01, 0x0131));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 3);
  // Reads the repeated acknowledgement for 0, passes over it, and then retires 128, 256 and 384
  // with the last one.
  EXPECT_TRUE(OverlappedWriteFinish(0x05, 0x01, 0x0131));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
  EXPECT_EQ(requests.size(), 4u);
  // Unlike an outdated MCU acknowledgement, the repeat leaves no line on the console, and the
  // request count shows that it causes no resend.
  EXPECT_EQ(Out(), "");
  EXPECT_TRUE(OverlappedWriteFinish(0x05, 0x01, 0x0131));  // empty: at once
}

// The unit refuses the first block and loses the ones behind it until the line is reset;
// after the reset (the line set again on the open port) it confirms each block it gets.
TEST_F(WindowTest, RefusedFileBlockIsRecoveredWithOneResetOfTheLine) {
  StartFileRing(false);
  bool refused = false;
  answer = [&refused](fake::FakeLine& l, const Bytes& p) {
    // Unit address, two frame bytes, drive and the 16-bit file number take up six bytes before the
    // offset.
    const uint32_t offset = Get32(p, 6);
    if (!refused) {
      refused = true;
      l.Push(FileAck('4', offset));
      return;
    }
    // A recorded change of line settings stands for the reset; until then, blocks after the
    // refusal go unanswered.
    if (!l.setting_changes.empty()) l.Push(FileAck('3', offset));
  };
  const Bytes data = Pattern(128, 8);
  for (uint32_t offset = 0; offset < 3 * 128; offset += 128) {
    ASSERT_TRUE(QueueFileBlock(0x05, 0x01, 0x0131, offset, data.data(), 128));
  }
  EXPECT_TRUE(OverlappedWriteFinish(0x05, 0x01, 0x0131));
  EXPECT_EQ(line->setting_changes.size(), 1u);
  EXPECT_EQ(line->opens, 1);  // the port is never let go of
  std::vector<uint32_t> offsets;
  for (const Bytes& r : requests) offsets.push_back(Get32(r, 6));
  // The three queued blocks come first. The refusal makes block 0 go again, which stays
  // unanswered; after the line reset it goes once more and is confirmed. Blocks 128 and 256, lost
  // before the reset, then need one resend each.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 128, 256, 0, 0, 128, 256}));
  EXPECT_THAT(Out(), HasSubstr("NACK FOR 00000000 - GOT 01.0131 $00000000\r\n!"));
  EXPECT_THAT(Out(), HasSubstr("no data received from comm port"));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
}

TEST_F(WindowTest, MissingFileAcknowledgementThroughAProxyIsRecoveredWithoutReopening) {
  StartFileRing(false);
  // Set before the block is queued: it makes the requests carry the proxy header, which Receive
  // strips again.
  RunLink.ProxyMode = true;
  RunLink.ProxyAddress = 0x07;
  int frames = 0;
  // Silent for the block and its first two resends; then it answers each frame.
  answer = [&frames](fake::FakeLine& l, const Bytes& p) {
    if (++frames > 3) {
      // The acknowledgement travels inside a proxy reply. Its 12 bytes are counted without their
      // own check bytes, which are cut off below because the outer frame gets its own.
      Bytes reply = {0x07, 'G', '?', 0x00, 12};
      const Bytes ack = FileAck('3', Get32(p, 6));
      reply.insert(reply.end(), ack.begin(), ack.end() - 2);
      l.Push(Framed(reply));
    }
  };
  const Bytes data = Pattern(16, 8);
  ASSERT_TRUE(QueueFileBlock(0x05, 0x01, 0x0131, 0x40, data.data(), 16));
  EXPECT_TRUE(WaitFileBlock(0x05, 0x01, 0x0131));
  EXPECT_EQ(line->opens, 1);
  // Through a proxy the recovery leaves the local line settings alone, while on a direct line it
  // resets them once.
  EXPECT_TRUE(line->setting_changes.empty());
  // One first send, one resend on each of the first two attempts, then two on the third: 1 + 1 + 1
  // + 2 = 5. Frames 4 and 5 are the ones answered.
  EXPECT_EQ(frames, 5);  // from the third attempt on the block goes twice
  EXPECT_THAT(Out(), HasSubstr("ACK MISSING FOR 00000040 - GOT 01.0131 $00000000\r\n!"));
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
}

TEST_F(WindowTest, FileRecoveryGivesUpAfterTwentyAttempts) {
  StartFileRing(false);
  const Bytes data = Pattern(16, 8);
  ASSERT_TRUE(QueueFileBlock(0x05, 0x01, 0x0131, 0, data.data(), 16));
  ASSERT_TRUE(QueueFileBlock(0x05, 0x01, 0x0131, 16, data.data(), 16));
  EXPECT_FALSE(OverlappedWriteFinish(0x05, 0x01, 0x0131));
  EXPECT_EQ(line->setting_changes.size(), 1u);  // the line reset once, on the second attempt
  EXPECT_EQ(line->opens, 1);
  // Two queued blocks, one resend on each of attempts 1 and 2, then two on each of attempts 3 to
  // 20: 40 requests in all.
  EXPECT_EQ(requests.size(), 2u + 1u + 1u + 18u * 2u);
  EXPECT_THAT(Out(), HasSubstr("FAILED"));
  // The second block goes with the first: the failed wait clears the ring, so finishing does not
  // start another 20 attempts for it.
  EXPECT_EQ(WindowOutstanding(WindowRing::kFileBlocks), 0);
}

// --- The carrier the link's modes choose (BlockCarrier.h) -----------------------------------

TEST_F(WindowTest, TheLinkModesChooseTheCarrier) {
  // Duplex through a buffering proxy is windowed; a large record ends duplex and the proxy's
  // chunks carry the rest; without the proxy it is one record at a time.
  struct Step {
    std::function<void()> change;
    const BlockCarrier* carrier;
  } steps[] = {
      {[] {}, &StopAndWaitCarrier()},
      {[] { RunLink.SetBufferedProtocol(true); }, &BufferedCarrier()},
      {[] { RunLink.SetDuplexComms(true); }, &WindowedCarrier()},
      {[] { RunLink.SetDuplexComms(false); }, &BufferedCarrier()},
      {[] { RunLink.SetBufferedProtocol(false); }, &StopAndWaitCarrier()},
      {[] { RunLink.SetDuplexComms(true); }, &WindowedCarrier()},
      {[] { ResetLinkState(); }, &StopAndWaitCarrier()},
  };
  int index = 0;
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(&LinkCarrier(), step.carrier) << "step " << index;
    EXPECT_EQ(LinkCarrier().Windowed(), step.carrier == &WindowedCarrier()) << "step " << index;
    ++index;
  }
}

// --- The buffered protocol: chunks and the commit (BufferedCarrier.cpp) ----------------------

TEST_F(WindowTest, BufferedProtocolSendsChunksThenTheCommit) {
  RunLink.SetBufferedProtocol(true);
  const Bytes data = Pattern(300, 11);
  struct Case {
    const char* name;
    uint8_t commit;
    std::function<bool()> write;
  } cases[] = {
      {"programmer", 0x39, [&] { return WriteProgrammerBlock(0x00012340, data.data(), 300); }},
      {"MCU", 0x3A, [&] { return WriteMcuBlock(lpc, 0x00012340, data.data(), 300, true); }},
  };
  for (const Case& c : cases) {
    requests.clear();
    answer = [&c](fake::FakeLine& l, const Bytes& p) {
      if (p[3] == 0x38) {
        l.Push(ChunkAck(0x38, static_cast<uint16_t>(Get16(p, 4))));
      } else {
        Bytes reply = RpcHead(p[3]);
        reply.insert(reply.end(), p.begin() + 4, p.begin() + 10);  // address and length
        if (c.commit == 0x3A) reply.push_back(0);
        l.Push(Framed(reply));
      }
    };
    ASSERT_TRUE(c.write()) << c.name;
    ASSERT_EQ(requests.size(), 4u) << c.name;
    const uint32_t offsets[] = {0, 128, 256};
    const uint32_t lengths[] = {128, 128, 44};
    for (int i = 0; i < 3; ++i) {
      Bytes chunk = RpcHead(0x38);
      Put16(chunk, offsets[i]);
      chunk.push_back(static_cast<uint8_t>(lengths[i]));
      chunk.insert(chunk.end(), data.begin() + offsets[i], data.begin() + offsets[i] + lengths[i]);
      EXPECT_EQ(requests[i], chunk) << c.name << " chunk " << i;
    }
    Bytes commit = RpcHead(c.commit);
    Put32(commit, 0x00012340);
    Put16(commit, 300);
    EXPECT_EQ(requests[3], commit) << c.name;
    EXPECT_EQ(WindowOutstanding(WindowRing::kProgrammerChunks), 0);
    EXPECT_EQ(WindowOutstanding(WindowRing::kMcuChunks), 0);
  }
}

TEST_F(WindowTest, FailedCommitOfBufferedMcuChunksIsAPlainFailure) {
  // The commit's result is not an acknowledged block: no hardware-failure message, and no
  // further attempts.
  RunLink.SetBufferedProtocol(true);
  const Bytes data = Pattern(200, 12);
  int commits = 0;
  answer = [&commits](fake::FakeLine& l, const Bytes& p) {
    if (p[3] == 0x38) {
      l.Push(ChunkAck(0x38, static_cast<uint16_t>(Get16(p, 4))));
      return;
    }
    ++commits;
    Bytes reply = RpcHead(p[3]);
    reply.insert(reply.end(), p.begin() + 4, p.begin() + 10);
    reply.push_back(0x05);  // the unit could not write the record
    l.Push(Framed(reply));
  };
  EXPECT_FALSE(WriteMcuBlock(lpc, 0x00040000, data.data(), 200, true));
  EXPECT_EQ(commits, 1);
  EXPECT_THAT(Out(), Not(HasSubstr("Unit reported hardware failure")));
  EXPECT_EQ(WindowOutstanding(WindowRing::kMcuChunks), 0);
}

// --- Writes without a window (StopAndWaitCarrier.cpp) ----------------------------------------

TEST_F(WindowTest, StopAndWaitWritesPickTheCommandByLengthAndUnit) {
  // The lengths sit on both sides of the 128-byte boundary. Up to it the MCU command depends on
  // the unit, 0x40 or 0x30 for the H8S2145; at 129 the H8S2145 gets 0x42.
  struct Case {
    const char* name;
    bool mcu;
    const Unit* unit;
    int32_t length;
    uint8_t command;
  } cases[] = {
      {"programmer 128", false, nullptr, 128, 0x20},
      {"programmer 129", false, nullptr, 129, 0x24},
      {"MCU 128", true, &lpc, 128, 0x40},
      {"H8S2145 MCU 100", true, &h8s, 100, 0x30},
      {"MCU 129", true, &h8s, 129, 0x42},
  };
  for (const Case& c : cases) {
    requests.clear();
    // Above 128 bytes the count takes two bytes instead of one, so the echoed part grows from 9 to
    // 10 bytes: 4 of head, 4 of address and the count.
    const bool wide = c.length > 128;
    // Echo of command, address and count; MCU replies end in a result byte.
    answer = [&c, wide](fake::FakeLine& l, const Bytes& p) {
      Bytes reply(p.begin(), p.begin() + (wide ? 10 : 9));
      if (c.mcu) reply.push_back(0);
      l.Push(Framed(reply));
    };
    const Bytes data = Pattern(c.length, 13);
    const bool ok = c.mcu ? WriteMcuBlock(*c.unit, 0x4000, data.data(), c.length, false)
                          : WriteProgrammerBlock(0x4000, data.data(), c.length);
    EXPECT_TRUE(ok) << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    Bytes expected = RpcHead(c.command);
    Put32(expected, 0x4000);
    if (wide) {
      Put16(expected, c.length);
    } else {
      expected.push_back(static_cast<uint8_t>(c.length));
    }
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(requests[0], expected) << c.name;
  }
}

TEST_F(WindowTest, StopAndWaitRetriesAWrongReplyAndStopsAtAUnitFailure) {
  // 129 bytes select the wide form, whose count ends in byte 9. The first reply is altered there
  // to say 128 instead of 129, is reported as a bad reply and makes the write go out again; the
  // second reply matches.
  const Bytes data = Pattern(129, 1);
  int replies = 0;
  answer = [&replies](fake::FakeLine& l, const Bytes& p) {
    Bytes reply(p.begin(), p.begin() + 10);
    if (replies++ == 0) reply[9] = 128;  // a count the unit did not take
    l.Push(Framed(reply));
  };
  EXPECT_TRUE(WriteProgrammerBlock(0x4000, data.data(), 129));
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_THAT(Out(), HasSubstr("BAD REPLY FOR 00004000 - GOT 1 FC45 $1024 $00004000 128\r\n!"));

  requests.clear();
  answer = [](fake::FakeLine& l, const Bytes& p) {
    // A 100-byte write has a one-byte count, so the echo ends at byte 9 and the result follows it.
    // A matching echo with a non-zero result is a final answer from the unit, unlike the wrong
    // count above.
    Bytes reply(p.begin(), p.begin() + 9);
    reply.push_back(0x04);
    l.Push(Framed(reply));
  };
  EXPECT_FALSE(WriteMcuBlock(lpc, 0x6000, data.data(), 100, false));
  EXPECT_EQ(requests.size(), 1u);  // no further attempts
  EXPECT_THAT(Out(), HasSubstr("cannot write to MCU flash memory. Address=$00006000, Result=04"));

  requests.clear();
  // Removes the responder, so each attempt ends in a timeout.
  answer = nullptr;
  EXPECT_FALSE(WriteProgrammerBlock(0x4000, data.data(), 16));
  // One request for each of the 8 write attempts, with none sent after the last reply is missed.
  EXPECT_EQ(requests.size(), 8u);
  EXPECT_THAT(Out(), HasSubstr("BAD REPLY FOR 00004000 - GOT 0 FC00 $0000 $00000000 0\r\n!"));
  EXPECT_THAT(Out(), HasSubstr("!\r\nFAILED"));
}

}  // namespace

}  // namespace firmcaster
