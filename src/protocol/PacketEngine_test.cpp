#include "protocol/PacketEngine.h"

#include "protocol/LinkState.h"
#include "protocol/testing/FrameTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

using frame_testing::Framed;

// Takes the first argument by value, so appending changes a copy and shared constants such as
// kReply stay intact.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kRequest = {0x01, 0x45, 0x10, 0x15};
// Starts with the four bytes of kRequest, as a unit's echo does, then two data bytes. With its CRC
// the frame is 8 bytes long.
const Bytes kReply = {0x01, 0x45, 0x10, 0x15, 0xAA, 0xBB};

// A virtual clock that also moves on whenever it is read, for waits that poll the tick
// count while bytes keep arriving.
class TickingClock : public platform::VirtualClock {
 public:
  // Moves on before reading, so a loop that does nothing but poll a 100 ms limit still ends after
  // about a hundred polls.
  uint32_t TickCount() override {
    Advance(1);
    return VirtualClock::TickCount();
  }
};

// Opens port 1 on a fake line for each test and captures console output for comparison.
class PacketEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    RunSettings = RunSettingsRecord{};
    RunSettings.DebugOn = true;
    RunSettings.DetailedDebug = true;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    // The pointer refers to a line held by the ports member; the fixture does not own it
    // separately.
    line = &ports.Add(1);
    ports.Install();
    ResetLinkState();
    // A fatal failure here makes the test framework skip the test body, so no test runs on an
    // unopened port.
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = 100;
    // At depth 0 a good exchange prints nothing, while errors are still reported. Tests that
    // compare traces of good frames raise it to 1.
    TraceDepth = 0;
  }
  void TearDown() override {
    fake::FakePorts::Uninstall();
    TraceDepth = 0;
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    // The console and clock are fixture members, so the platform must let go of them before they
    // are destroyed.
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

  // Fills the builder without sending, so a test can pick the send function or pass a wrong
  // length.
  void Build(const Bytes& packet) {
    StartRequest();
    for (uint8_t b : packet) PutRequestByte(b);
  }
  void Send(const Bytes& packet) {
    Build(packet);
    SendPacket(RunPort, static_cast<int32_t>(packet.size()));
  }
  // Every reply field read in order, then the end-of-reply check.
  Bytes ReadAll(size_t count) {
    // Reads through GetReplyByte only and leaves FinishReply to the caller, which lets tests read
    // too few or too many bytes.
    Bytes fields;
    for (size_t i = 0; i < count; ++i) fields.push_back(GetReplyByte());
    return fields;
  }
  // Answer every write with these bytes.
  void AnswerWith(const Bytes& bytes) {
    // The lambda keeps its own copy of the bytes and answers each write until it is replaced, so a
    // repeated request is answered again.
    line->responder = [bytes](fake::FakeLine& l, const Bytes&) { l.Push(bytes); };
  }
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
};

TEST_F(PacketEngineTest, FramesCarryTheHeadersTheModeAsksFor) {
  // Long enough to overflow a one-byte count: 300 bytes and 2 CRC bytes make 302, whose low byte
  // is the 46 expected in the length header.
  Bytes big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const Bytes nine = {0x01, 0x45, 0x10, 0x15, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    bool proxy;
    bool lengthFrame;
    Bytes packet;
    // The length header counts what follows it. For kRequest that is 4 + 2 = 6; through the proxy
    // it is 5 header bytes + 9 + 2 = 16. The proxy header ends with the bare packet length, 9.
    // Proxy mode adds the length header by itself, so asking for one as well must not produce a
    // second.
    Bytes head;  // what goes in front of the packet
  } cases[] = {
      {"plain", false, false, kRequest, {}},
      {"length header", false, true, kRequest, {0xF1, 6}},
      {"300 bytes", false, true, big, {0xF1, 46}},
      {"proxy", true, false, nine, {0xF1, 16, 0x07, 'G', '>', 0x02, 9}},
      {"proxy with length header", true, true, nine, {0xF1, 16, 0x07, 'G', '>', 0x02, 9}},
  };
  for (const Case& c : cases) {
    // Keeps only the current case's frame, since the checks below measure from the start of the
    // written bytes.
    line->written.clear();
    RunLink.ProxyMode = c.proxy;
    RunLink.ProxyAddress = 0x07;
    RunLink.ProxyPort = 0x02;
    Build(c.packet);
    if (c.lengthFrame) {
      SendLengthFramePacket(RunPort, static_cast<int32_t>(c.packet.size()));
    } else {
      SendPacket(RunPort, static_cast<int32_t>(c.packet.size()));
    }
    const Bytes& w = line->written;
    ASSERT_EQ(w.size(), c.head.size() + c.packet.size() + 2) << c.name;
    EXPECT_EQ(Bytes(w.begin(), w.begin() + c.head.size()), c.head) << c.name;
    EXPECT_EQ(Bytes(w.begin() + c.head.size(), w.end() - 2), c.packet) << c.name;
    // The CRC covers the proxy header and the packet, not the length header.
    const size_t covered = c.head.empty() ? 0 : 2;
    // Running the CRC over data followed by its own CRC gives 0, so the check needs no expected
    // CRC value. Starting at 2 skips the length header.
    EXPECT_EQ(Crc16(w.data() + covered, w.size() - covered), 0) << c.name;
    EXPECT_EQ(RunSerialLink.TransmitStagingCount, 0) << c.name;
  }
  // Whole frames are counted, headers and CRC included: 4+2, 2+4+2, 2+300+2 and twice 7+9+2.
  EXPECT_EQ(RunSerialLink.TotalBytesSent, 6 + 8 + 304 + 18 + 18);
}

TEST_F(PacketEngineTest, PacketTraceShowsEveryPieceOfTheFrameWhileTraceDepthIsUp) {
  RunLink.ProxyMode = true;
  RunLink.ProxyAddress = 0x07;
  RunLink.ProxyPort = 0x02;
  const Bytes nine = {0x01, 0x45, 0x10, 0x15, 1, 2, 3, 4, 5};
  Send(nine);
  EXPECT_EQ(Out(), "");

  TraceDepth = 1;
  Send(nine);
  // Both frames are still in the written bytes, so the last two are the CRC of the second, traced
  // one.
  const Bytes& w = line->written;
  char crc[8];
  std::snprintf(crc, sizeof crc, "%02X %02X", w[w.size() - 2], w[w.size() - 1]);
  EXPECT_EQ(Out(), std::string("<LENGTH HEADER F1 10> <PROXY HEADER 07 47 3E 02 09> "
                               "<SEND (9) 01 45 10 15 01 02 03 04 05> <CRC ") +
                       crc + ">");
}

// The number in brackets remains the full length, 20, although only 17 bytes are shown before the
// dots.
TEST_F(PacketEngineTest, LongDumpsStopAfterSeventeenBytes) {
  TraceDepth = 1;
  Bytes packet(20, 0x41);
  Send(packet);
  EXPECT_THAT(Out(),
              HasSubstr("<SEND (20) 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41...>"));
}

// The length passed to SendPacket must match the bytes put in the builder. After a refusal the
// request is still there, so the second call sends it without rebuilding.
TEST_F(PacketEngineTest, WrongLengthSendsNothingAndKeepsTheRequest) {
  Build(kRequest);
  SendPacket(RunPort, 5);
  EXPECT_EQ(Out(), "ERROR: SendPacket(5): Write size error:4");
  EXPECT_TRUE(line->written.empty());
  EXPECT_EQ(CurrentExchange.requestLength, 4);
  SendPacket(RunPort, 4);
  EXPECT_EQ(line->written, Framed(kRequest));
}

// Bytes beyond 20000 are dropped and the count stops there. The caller's own count of 20003 then
// disagrees, so a truncated request never reaches the line.
TEST_F(PacketEngineTest, OverlongRequestIsCutAtTheBuilderAndRefused) {
  StartRequest();
  for (int i = 0; i < kRequestBufferSize + 3; ++i) PutRequestByte(static_cast<uint8_t>(i));
  EXPECT_EQ(CurrentExchange.requestLength, kRequestBufferSize);
  SendPacket(RunPort, kRequestBufferSize + 3);
  EXPECT_THAT(Out(), HasSubstr("ERROR: SendPacket(20003): Write size error:20000"));
  EXPECT_TRUE(line->written.empty());
}

TEST_F(PacketEngineTest, ReplyIsReadFieldByFieldAndFinished) {
  TraceDepth = 1;
  AnswerWith(Framed(kReply));
  Send(kRequest);
  // Drops the trace of the send, so the comparison below covers the reply alone.
  ClearOut();
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  EXPECT_EQ(ReadAll(6), kReply);
  EXPECT_TRUE(FinishReply(RunPort));
  const Bytes frame = Framed(kReply);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%02X %02X", frame[6], frame[7]);
  EXPECT_EQ(Out(), std::string("[RECV (6) 01 45 10 15 AA BB] [CRC ") + crc + "]");
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_EQ(CurrentExchange.previousLength, 0);
}

// The caller still asks for 6 bytes; the engine removes the two header bytes and fetches two more
// to complete the packet and CRC.
TEST_F(PacketEngineTest, LengthHeaderInFrontOfAReplyIsDropped) {
  TraceDepth = 1;
  AnswerWith(Join({0xF1, 0x08}, Framed(kReply)));
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  EXPECT_EQ(ReadAll(6), kReply);
  EXPECT_TRUE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[LENGTH HEADER F1 08] "));
}

TEST_F(PacketEngineTest, FinishReplyFailsUnlessTheReaderConsumedExactlyThePacket) {
  AnswerWith(Framed(kReply));
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  ReadAll(5);
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_EQ(Out(), "READ ERROR: final position=5, should be at=6");
  // Reading on past the packet gives the CRC bytes and then 0, every time.
  ClearOut();
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  // The eight bytes are the packet of 6 and its CRC of 2. The further reads return 0 without
  // moving the position, which is why the report says 8.
  EXPECT_EQ(ReadAll(8), Framed(kReply));
  EXPECT_EQ(GetReplyByte(), 0);
  EXPECT_EQ(GetReplyByte(), 0);
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_EQ(Out(), "READ ERROR: final position=8, should be at=6");
  // Too few bytes for a reply: false, and nothing changes.
  CurrentExchange.replyCount = 3;
  CurrentExchange.readPosition = 2;
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_EQ(CurrentExchange.replyCount, 3);
  EXPECT_EQ(CurrentExchange.readPosition, 2);
}

TEST_F(PacketEngineTest, ReceiveFailuresAreReportedAndDropTheReply) {
  // A 6-byte packet needs 8 bytes with its CRC, so 5 received leave 3 missing. In the last case 2
  // header bytes and 6 frame bytes satisfy the first read, but dropping the header leaves 2
  // missing.
  const Bytes frame = Framed(kReply);
  struct Case {
    const char* name;
    Bytes reply;
    std::string report;
  } cases[] = {
      {"nothing", {}, "[NO DATA]"},
      {"cut short", Bytes(frame.begin(), frame.begin() + 5),
       "[PARTIAL RECV (0) 01 45 10 15 AA] {_E___} - missing 3 bytes"},
      // The first read is complete until the length header is dropped; the two bytes read
      // in its place never come.
      {"stopped before its end", Join({0xF1, 0x08}, Bytes(frame.begin(), frame.begin() + 6)),
       "[INCOMPLETE RECV (6) 01 45 10 15 AA BB] - missing 2 bytes"},
  };
  for (const Case& c : cases) {
    ClearOut();
    AnswerWith(c.reply);
    Send(kRequest);
    EXPECT_FALSE(RecvPacket(RunPort, 6)) << c.name;
    EXPECT_EQ(Out(), c.report) << c.name;
    EXPECT_EQ(CurrentExchange.replyCount, 0) << c.name;
    EXPECT_EQ(CurrentExchange.previousLength, 0) << c.name;
    // A failed receive must also fail here, because StopAndWaitWrite ignores the result of
    // RecvPacket and relies on this later check.
    EXPECT_FALSE(FinishReply(RunPort)) << c.name;
  }
}

TEST_F(PacketEngineTest, BadCrcFollowedByOneGoodByteIsFoundBySlidePacket) {
  const Bytes nine = {0x01, 0x45, 0x10, 0x15, 1, 2, 3, 4, 5};
  // The stray byte shifts the frame: the first 11 bytes are 55, the nine packet bytes and one CRC
  // byte. Dropping 55 and reading one more byte gives a good CRC within RecvPacket, so the fields
  // are read from the right place.
  AnswerWith(Join({0x55}, Framed(nine)));
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 9));
  EXPECT_EQ(ReadAll(9), nine);
  EXPECT_TRUE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[BAD CRC (11) 55 01 45 10 15 01 02 03 04 05 "));
  EXPECT_THAT(Out(), HasSubstr("] {U_E_______"));
  EXPECT_THAT(Out(), HasSubstr("[SLIDE PACKET GOOD CRC (11) 01 45 10 15 01 02 03 04 05 "));
}

TEST_F(PacketEngineTest, SlidePacketGivesUpWhenTheStreamEnds) {
  Bytes damaged = Framed(kReply);
  // Turns AA into 55 and so breaks the CRC. The slide drops 01, leaving 7 bytes, and no eighth
  // arrives to try again.
  damaged[4] ^= 0xFF;
  AnswerWith(damaged);
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));  // received; FinishReply decides
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[NO MORE DATA FOR SLIDE PACKET (7) 45 10 15 55 BB "));
}

TEST_F(PacketEngineTest, SlidePacketGivesUpAfterOneHundredMilliseconds) {
  TickingClock ticking;
  platform::SetClock(&ticking);
  // Each window of eight zeros is the same and fails the CRC, so the slide would go on through the
  // stream if the time limit did not stop it.
  AnswerWith(Bytes(400, 0x00));
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  EXPECT_THAT(Out(), HasSubstr("[SLIDE PACKET TIMEOUT (8) 00 00 00 00 00 00 00 00]"));
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_GT(RunSerialLink.ReceiveStagingCount, 0);  // the rest of the stream was not read
  // The ticking clock is local to this test, so the fixture's clock must be back in place before
  // it goes out of scope.
  platform::SetClock(&clock);
}

// A reply found by SlidePacket inside FinishReply fails that attempt, but the retry of the
// same request is not sent: the found packet is its reply.
TEST_F(PacketEngineTest, RetryIsSuppressedWhileTheFoundReplyWaits) {
  AnswerWith(Join({0x55}, Framed(kReply)));
  Send(kRequest);
  // Receiving in parts of 4 and 2 leaves the CRC check to FinishReply. The fields read before it
  // came from the shifted bytes, hence the failed attempt.
  ASSERT_TRUE(RecvPartialPacket(RunPort, 4));
  ASSERT_TRUE(RecvPartialPacket(RunPort, 2));
  ReadAll(6);
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[SLIDE PACKET GOOD CRC (8) 01 45 10 15 AA BB"));
  // An unchanged count after the retry proves nothing was written. The responder therefore stayed
  // silent, and the reply read below is the one found earlier.
  const size_t written = line->written.size();

  ClearOut();
  Send(kRequest);
  EXPECT_EQ(line->written.size(), written);
  EXPECT_EQ(Out(), "<SUPPRESS (4) 01 45 10 15>");
  ASSERT_TRUE(RecvPartialPacket(RunPort, 4));
  ASSERT_TRUE(RecvPartialPacket(RunPort, 2));
  EXPECT_EQ(ReadAll(6), kReply);
  EXPECT_TRUE(FinishReply(RunPort));
}

TEST_F(PacketEngineTest, DifferentRequestDiscardsTheWaitingReplyOnce) {
  AnswerWith(Join({0x55}, Framed(kReply)));
  Send(kRequest);
  RecvPartialPacket(RunPort, 6);
  ReadAll(6);
  EXPECT_FALSE(FinishReply(RunPort));
  ClearOut();
  // Without a responder the new request brings no fresh answer that could be confused with the
  // waiting reply.
  line->responder = nullptr;

  // Matches kRequest for three bytes and differs in the fourth, 16 against 15. The discard happens
  // at that byte, and the fifth must not cause another.
  const Bytes other = {0x01, 0x45, 0x10, 0x16, 0x00};
  StartRequest();
  PutRequestByte(other[0]);
  PutRequestByte(other[1]);
  PutRequestByte(other[2]);
  EXPECT_EQ(Out(), "");  // still the same request so far
  PutRequestByte(other[3]);
  PutRequestByte(other[4]);
  SendPacket(RunPort, 5);
  const Bytes frame = Framed(kReply);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%02X %02X", frame[6], frame[7]);
  EXPECT_EQ(Out(), std::string("[DISCARD (8) 01 45 10 15 AA BB ") + crc + "]");
  EXPECT_EQ(Bytes(line->written.end() - 7, line->written.end()), Framed(other));
}

// All three bytes match the start of the previous request, so the builder sees no difference. Only
// the length at the send, 3 against 4, shows that it is another request.
TEST_F(PacketEngineTest, ShorterCopyOfThePreviousRequestDiscardsAtTheSend) {
  AnswerWith(Join({0x55}, Framed(kReply)));
  Send(kRequest);
  RecvPartialPacket(RunPort, 6);
  ReadAll(6);
  EXPECT_FALSE(FinishReply(RunPort));
  ClearOut();
  line->responder = nullptr;

  const Bytes shorter(kRequest.begin(), kRequest.begin() + 3);
  Send(shorter);
  EXPECT_THAT(Out(), HasSubstr("[DISCARD (8) "));
  EXPECT_THAT(Out(), Not(HasSubstr("SUPPRESS")));
  EXPECT_EQ(Bytes(line->written.end() - 5, line->written.end()), Framed(shorter));
}

TEST_F(PacketEngineTest, ProxyRepliesAreAcceptedOnTheirGAndQuestionMark) {
  TraceDepth = 1;
  RunLink.ProxyMode = true;
  RunLink.ProxyAddress = 0x07;
  RunLink.ProxyPort = 0x02;
  const Bytes header = {0x07, 'G', '?', 0x02, 6};
  // The length header counts 5 proxy header bytes, 6 packet bytes and 2 CRC bytes, 13 in all.
  AnswerWith(Join({0xF1, 13}, Framed(Join(header, kReply))));
  Send(kRequest);
  ClearOut();
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  EXPECT_TRUE(CurrentExchange.proxyHeaderSeen);
  EXPECT_EQ(ReadAll(6), kReply);
  EXPECT_TRUE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[LENGTH HEADER F1 0D] [PROXY HEADER 07 47 3F 02 06] "));
  EXPECT_THAT(Out(), HasSubstr("[RECV (6) 01 45 10 15 AA BB] [CRC "));

  // Without the header's marks the reply is still taken and checked; the packet is then
  // read from its first byte.
  ClearOut();
  // Carries '>' as a request does, where a reply must have '?'.
  const Bytes wrong = {0x07, 'G', '>', 0x02, 6};
  AnswerWith(Framed(Join(wrong, kReply)));
  Send(kRequest);
  ASSERT_TRUE(RecvPacket(RunPort, 6));
  EXPECT_FALSE(CurrentExchange.proxyHeaderSeen);
  EXPECT_EQ(CurrentExchange.readPosition, 0);
  // No header is skipped, so six reads give its five bytes and the packet's first. The CRC itself
  // is right, so no resynchronising starts, yet FinishReply refuses the reply.
  EXPECT_EQ(ReadAll(6), Join(wrong, {0x01}));
  EXPECT_FALSE(FinishReply(RunPort));
  EXPECT_THAT(Out(), HasSubstr("[PROXY HEADER MISSING] "));
  EXPECT_THAT(Out(), Not(HasSubstr("BAD CRC")));
}

// Four bytes are already held when a full buffer's worth, 20004, is requested. The receive must
// fail and empty the reply, so later reads return 0 instead of old bytes.
TEST_F(PacketEngineTest, ReplyThatWouldOverrunTheReplyBufferFailsCleanly) {
  AnswerWith(Framed(kReply));
  Send(kRequest);
  ASSERT_TRUE(RecvPartialPacket(RunPort, 4));
  // A count byte in the reply announcing more than the buffer holds.
  EXPECT_FALSE(RecvPartialPacket(RunPort, kReplyBufferSize));
  EXPECT_THAT(Out(), HasSubstr("[REPLY TOO LONG ("));
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_EQ(CurrentExchange.receivedCount, 0);
  EXPECT_EQ(GetReplyByte(), 0);
}

// The 4 request bytes and 2 CRC bytes stay staged and are not counted as sent. The next send puts
// its frame behind them, so both reach the line in order.
TEST_F(PacketEngineTest, FrameThatCouldNotBeStartedGoesOutInFrontOfTheNext) {
  line->fail_writes = true;
  Send(kRequest);
  EXPECT_THAT(Out(), HasSubstr("<TRANSMIT FAIL>"));
  EXPECT_EQ(RunSerialLink.TransmitStagingCount, 6);
  EXPECT_EQ(RunSerialLink.TotalBytesSent, 0);
  line->fail_writes = false;
  const Bytes other = {0x01, 0x41, 0x00};
  Send(other);
  EXPECT_EQ(line->written, Join(Framed(kRequest), Framed(other)));
  EXPECT_EQ(RunSerialLink.TransmitStagingCount, 0);
}

}  // namespace

}  // namespace firmcaster
