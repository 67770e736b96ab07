#include "protocol/UnitRequest.h"

#include <gtest/gtest.h>

#include <vector>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/testing/FrameTesting.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using frame_testing::Bytes;
using frame_testing::Framed;

// A far end that records every request (CRC removed) and answers each with the next
// scripted reply; an empty script stays silent.
class UnitRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    OutputGates = SinkGates{&off, &off, &off};
    RunSettings = RunSettingsRecord{};
    RunSettings.PortNumber = 1;
    ResetLinkState();
    line = &ports.Add(1);
    line->responder = [this](fake::FakeLine& l, const Bytes& bytes) {
      requests.emplace_back(bytes.begin(), bytes.end() - 2);
      if (next < replies.size()) {
        l.Push(Framed(replies[next]));
        // A second unit at the address answers the same request.
        if (twin) l.Push(Framed(replies[next]));
        ++next;
      }
    };
    ports.Install();
    ASSERT_TRUE(ChangeBaudRate());
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
  }
  void TearDown() override {
    fake::FakePorts::Uninstall();
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
    OutputGates = SinkGates{};
    RunSettings = RunSettingsRecord{};
  }

  bool off = false;
  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  std::vector<Bytes> requests;
  std::vector<Bytes> replies;
  size_t next = 0;
  bool twin = false;
};

TEST_F(UnitRequestTest, RequestIsHeadThenParametersAndTheReplyDataFollowTheEcho) {
  replies = {{0x07, 0x45, 0x10, 0x3C, 1, 2, 3}};
  const uint8_t parameters[] = {0xAA, 0xBB};
  uint8_t data[3] = {};
  ASSERT_TRUE(ExchangeCommand({0x07, kCmdSearchFirmcasterProxy, parameters, 2}, data, 3));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (Bytes{0x07, 0x45, 0x10, 0x3C, 0xAA, 0xBB}));
  EXPECT_EQ(Bytes(data, data + 3), (Bytes{1, 2, 3}));
}

// Each reply differs from the good one in one way; none may be taken, and the caller's
// data stays as it was.
TEST_F(UnitRequestTest, ReplyThatDoesNotAnswerThisCommandHereIsRefused) {
  const struct {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"other address", {0x08, 0x45, 0x10, 0x1B, 9}},
      {"other function", {0x07, 0x47, 0x10, 0x1B, 9}},
      {"other group", {0x07, 0x45, 0x11, 0x1B, 9}},
      {"other command", {0x07, 0x45, 0x10, 0x1C, 9}},
      {"too long", {0x07, 0x45, 0x10, 0x1B, 9, 9}},
      {"too short", {0x07, 0x45, 0x10, 0x1B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replies = {c.reply};
    // Rewinds the script, because the previous case used up its single reply.
    next = 0;
    uint8_t data[1] = {0x55};
    EXPECT_FALSE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1));
    EXPECT_EQ(data[0], 0x55);
  }
}

// The first reply carries command code 0x1C where 0x1B was asked, so it is refused; the second is
// accepted, which ends the call after two of the four attempts.
TEST_F(UnitRequestTest, AttemptsRepeatTheWholeExchangeUntilOneIsAccepted) {
  replies = {{0x07, 0x45, 0x10, 0x1C, 1}, {0x07, 0x45, 0x10, 0x1B, 0x21}};
  uint8_t data[1] = {};
  EXPECT_TRUE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1, 4));
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(data[0], 0x21);

  // With no replies left, each attempt runs into silence, so three attempts leave exactly three
  // recorded requests.
  requests.clear();
  replies.clear();
  EXPECT_FALSE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1, 3));
  EXPECT_EQ(requests.size(), 3u);
}

// A count-driven reply is read by the caller between the echo and AcceptReply.
TEST_F(UnitRequestTest, PiecesServeARequestBuiltByTheCaller) {
  replies = {{0x01, 0x45, 0x10, 0x59, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00}};
  StartCommand(0x01, kCmdWriteStringsBlock);
  PutRequestLong(0x100);
  PutRequestByte(2);
  PutRequestByte(0xEE);
  PutRequestByte(0xFF);
  // Seven parameter bytes: four for the long, one for the count and two of data. The head is not
  // included.
  SendCommand(7);
  // The six bytes after the echo are a long and two single bytes; all are read below, since
  // AcceptReply refuses a reply with bytes left over.
  ASSERT_TRUE(RecvPacket(RunPort, kReplyEchoLength + 6));
  const ReplyEcho echo = ReadReplyEcho();
  EXPECT_EQ(echo.command, CommandEcho(kCmdWriteStringsBlock));
  EXPECT_EQ(GetReplyLong(), 0x100u);
  EXPECT_EQ(GetReplyByte(), 2);
  EXPECT_EQ(GetReplyByte(), 0);
  EXPECT_TRUE(AcceptReply(echo, 0x01, kCmdWriteStringsBlock));
  EXPECT_EQ(requests[0], (Bytes{0x01, 0x45, 0x10, 0x59, 0, 0, 1, 0, 2, 0xEE, 0xFF}));
}

}  // namespace

namespace {

// Two units at one address: both answer, so a second well-framed reply to the request
// follows the first. It is counted against the address and taken off the line, so the next
// exchange reads its own reply.
TEST_F(UnitRequestTest, ASecondReplyToOneRequestIsCountedAgainstTheAddress) {
  twin = true;
  replies = {{0x07, 0x45, 0x10, 0x1B, 0x21}, {0x07, 0x45, 0x10, 0x1C, 0x00}};
  uint8_t data[1] = {};
  ASSERT_TRUE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1));
  EXPECT_EQ(StrayReplyText(0x07), "Two units answer at address 7");
  EXPECT_EQ(StrayReplyText(0x08), "");
  twin = false;
  ASSERT_TRUE(ExchangeCommand({0x07, kCmdIsVComPort}, data, 1));
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(requests.size(), 2u);

  // A ping answered twice is two units as well.
  ClearStrayReplies();
  EXPECT_EQ(StrayReplyText(0x07), "");
  twin = true;
  replies = {{0x07, kFunctionPingReply}};
  next = 0;
  EXPECT_TRUE(Ping(0x07));
  StartCommand(0x07, kCmdGetModbusAddress);  // the next request goes out
  SendCommand(0);
  EXPECT_EQ(StrayReplyText(0x07), "Two units answer at address 7");
}

// A reply that answers a retry late is not a second unit: only a request sent once is
// watched. Here the first attempt goes unanswered and its answer comes with the retry's.
TEST_F(UnitRequestTest, TheLateAnswerOfARetriedRequestIsNotASecondUnit) {
  replies = {{0x07, 0x45, 0x10, 0x1B, 0x21}, {0x07, 0x45, 0x10, 0x1C, 0x01}};
  line->responder = [this](fake::FakeLine& l, const Bytes& bytes) {
    requests.emplace_back(bytes.begin(), bytes.end() - 2);
    if (requests.size() == 2) {
      l.Push(Framed(replies[0]));  // late, for the first attempt
      l.Push(Framed(replies[0]));  // the retry's
    } else if (requests.size() == 3) {
      l.Push(Framed(replies[1]));
    }
  };
  uint8_t data[1] = {};
  ASSERT_TRUE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1, 4));
  EXPECT_EQ(data[0], 0x21);
  EXPECT_TRUE(ExchangeCommand({0x07, kCmdIsVComPort}, data, 1, 4));
  EXPECT_EQ(StrayReplyText(0x07), "");
}

TEST_F(UnitRequestTest, AReplyFromAnotherAddressIsRefusedAndCounted) {
  replies = {{0x08, 0x45, 0x10, 0x1B, 9}};
  uint8_t data[1] = {0x55};
  EXPECT_FALSE(ExchangeCommand({0x07, kCmdGetModbusAddress}, data, 1));
  EXPECT_EQ(data[0], 0x55);
  EXPECT_EQ(StrayReplyText(0x07), "A reply to address 7 came from address 8");

  ClearStrayReplies();
  replies = {{0x0C, kFunctionPingReply}};
  next = 0;
  EXPECT_FALSE(Ping(0x07));
  EXPECT_EQ(StrayReplyText(0x07), "A reply to address 7 came from address 12");
}

// The late answer to a request to another address, arriving while the next address is
// asked, is refused but is not taken for another unit.
TEST_F(UnitRequestTest, TheLateAnswerFromTheAddressAskedBeforeIsNotCounted) {
  replies = {{}, {0xF0, kFunctionPingReply}, {0x05, kFunctionPingReply}};
  line->responder = [this](fake::FakeLine& l, const Bytes& bytes) {
    requests.emplace_back(bytes.begin(), bytes.end() - 2);
    if (requests.size() >= 2 && requests.size() <= 3) l.Push(Framed(replies[requests.size() - 1]));
  };
  EXPECT_FALSE(Ping(0xF0));  // unanswered in time
  EXPECT_FALSE(Ping(0x05));  // gets 0xF0's late answer
  EXPECT_TRUE(Ping(0x05));   // its own
  EXPECT_EQ(StrayReplyText(0x05), "");
}

}  // namespace

}  // namespace firmcaster
