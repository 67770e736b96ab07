// The simulator driven over a real pseudo-terminal by a scripted client, as the program
// drives it.
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ScriptedClient.h"
#include "catalogue/FileChecks.h"
#include "catalogue/FlashCheckValues.h"
#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The fields are speed, two stop bits and even parity, so these three are 8N2 at different speeds.
const LineSettings k19200{19200, true, false};
const LineSettings k9600{9600, true, false};
const LineSettings k115200{115200, true, false};

// Builds a packet without its CRC: Rpc(5, 0x1B) is 05 45 10 1B. Replies repeat these four bytes
// before their data, so the same helper builds the expected answers, and reply data starts at
// index 4.
Bytes Rpc(uint8_t address, uint8_t code, const Bytes& data = {}) {
  Bytes p(4 + data.size());
  p[0] = address;
  p[1] = 0x45;
  p[2] = 0x10;
  p[3] = code;
  std::copy(data.begin(), data.end(), p.begin() + 4);
  return p;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A file that fails to load is reported with EXPECT, so the test goes on with whatever the bus
// holds.
Bus Example(const char* name) {
  Bus bus;
  std::string error;
  EXPECT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/" + name, bus, error)) << error;
  return bus;
}

// Runs one simulator and one client on its line. The Ask helpers wait for the request record
// instead of a fixed time, so a test that expects silence ends as soon as the simulator has dealt
// with the request.
class SimulatorTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves only the helper, so a test that calls it carries on after a
  // failed start. Calling it again replaces the simulator; the old one is stopped when its pointer
  // is overwritten.
  void Start(Bus bus, const LineSettings& line = k19200, SimulatorOptions options = {}) {
    simulator_ = std::make_unique<Simulator>(std::move(bus), std::move(options));
    std::string error;
    ASSERT_TRUE(simulator_->Start(&error)) << error;
    ASSERT_TRUE(client_.Open(simulator_->DevicePath(), line));
  }

  // Sends bytes and returns everything the bus answered: the answer (if any) is on the
  // line before the simulator records the request.
  Bytes AskRaw(const Bytes& bytes) {
    // The count is taken before sending, so the wait is for this request and not for an earlier
    // one. Unanswered requests are recorded too, which is how silence can be told from a request
    // that was never heard.
    const size_t before = simulator_->RequestCount();
    EXPECT_TRUE(client_.SendRaw(bytes));
    EXPECT_TRUE(simulator_->WaitForRequests(before + 1, 3000)) << "the request was not seen";
    return client_.ReadUntilQuiet(20);
  }

  Bytes Ask(const Bytes& packet, bool lengthHeader = false) {
    Bytes frame;
    // The length covers packet and CRC: a 2-byte ping goes out as F1 04, the ping and two CRC
    // bytes.
    if (lengthHeader) frame = {0xF1, static_cast<uint8_t>(packet.size() + 2)};
    const Bytes body = WithCrc(packet);
    frame.insert(frame.end(), body.begin(), body.end());
    return AskRaw(frame);
  }

  // With no records yet it returns a default one, whose unit is -1 and whose replied is false.
  RequestRecord LastRecord() {
    const std::vector<RequestRecord> records = simulator_->Requests();
    return records.empty() ? RequestRecord{} : records.back();
  }

  // Repeats a request until it is answered, as the program's search loops do.
  Bytes AskUntilAnswered(const Bytes& packet, std::chrono::milliseconds limit = 10s) {
    // Needed after restarts, when the unit is off the line for a while. Silence until the limit
    // gives an empty reply, so callers compare the result to notice it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Bytes reply = Ask(packet);
      if (!reply.empty()) return reply;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  std::unique_ptr<Simulator> simulator_;
  ScriptedClient client_;
};

TEST_F(SimulatorTest, SoftwareRepliesByteForByte) {
  Start(Example("ta1.bus"));
  const Bytes serial = {0x00, 0x01, 0x87, 0x8A};  // 100234
  const Bytes buildTime = {23, 7, 4, 9, 5, 0};
  // Puts together replies whose data is made of several fields; Rpc supplies the head in the first
  // part.
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"ping at the default address", {0xF0, 0x41}, {0xF0, 0x42}},
      {"ping at the unit ID", {0x05, 0x41}, {0x05, 0x42}},
      {"GetModbusAddress", Rpc(0xF0, 0x1B), Rpc(0xF0, 0x1B, {0x05})},
      {"ReadUnitInfo", Rpc(5, 0x10),
       Rpc(5, 0x10, {0x02, 0x88, 0x00, 0x06, 0x02, 0x63, 0x07, 0xFF})},
      {"ReadExtendedInfo", Rpc(5, 0x15),
       join({Rpc(5, 0x15, {24, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}),
             serial,
             Bytes(7, 0),
             buildTime,
             {13}})},
      {"ReadInformationText", Rpc(5, 0x16), join({Rpc(5, 0x16), Text("Line 3 hopper")})},
      {"ReadAdvancedInfo", Rpc(5, 0x14),
       join({Rpc(5, 0x14,
                 {37, 0x00, 0x04, 0x03, 23, 0x02, 0x88, 0x00, 0x06, 0x02, 0x02, 0x02, 0x63, 0x04,
                  0x07}),
             buildTime,
             {0x5A, 0x3C, 0x0F, 0x11, 0x1D, 0x2E},
             serial,
             {0x04, 0xD2, 0x05, 0x01, 0x02, 0xFF}})},
      {"ListRemoteUnits", Rpc(5, 0x17), Rpc(5, 0x17, {0x00})},
      {"IsVComPort", Rpc(5, 0x1C), Rpc(5, 0x1C, {0x00})},
      {"IsUnitReady", Rpc(5, 0x33), Rpc(5, 0x33, {0x01})},
  };
  // Besides the reply, each case checks that the record holds the packet without its CRC, the line
  // settings and the unit that took it.
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), WithCrc(c.reply)) << c.name;
    const RequestRecord record = LastRecord();
    EXPECT_EQ(record.bytes, c.request) << c.name;
    EXPECT_EQ(record.settings, k19200) << c.name;
    EXPECT_EQ(record.unit, 0) << c.name;
    EXPECT_TRUE(record.replied) << c.name;
  }
  // Nobody answers at an address that is not on the bus, nor an unknown command.
  EXPECT_TRUE(Ask({0x06, 0x41}).empty());
  EXPECT_TRUE(Ask(Rpc(5, 0x7E)).empty());
}

// Runs the same kind of requests against a bus with older software: the layout differs, and a
// command it lacks gets silence instead of an error reply.
TEST_F(SimulatorTest, OlderSoftwareRepliesByteForByte) {
  Start(Example("dx90.bus"));
  // Below 6.00 the last word of ReadUnitInfo is the product number.
  EXPECT_EQ(Ask(Rpc(2, 0x10)),
            WithCrc(Rpc(2, 0x10, {0x02, 0x63, 0x00, 0x03, 0x01, 0x33, 0x02, 0x63})));
  EXPECT_EQ(Ask(Rpc(0xF0, 0x1B)), WithCrc(Rpc(0xF0, 0x1B, {0x02})));
  EXPECT_TRUE(Ask(Rpc(2, 0x14)).empty());  // 3.07 has no ReadAdvancedInfo
  EXPECT_EQ(Ask(Rpc(2, 0x16)), WithCrc(Rpc(2, 0x16, Text("Old weighbridge"))));
}

TEST_F(SimulatorTest, BootLoaderRepliesByteForByte) {
  // This unit starts in its boot loader and listens at 9600, so the client opens the line there
  // and not at the default 19200.
  Start(Example("bootloader.bus"), k9600);
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"ReadBootLoaderVersion", Rpc(1, 0x12), Rpc(1, 0x12, {0x63})},
      {"ReadBootLoaderRelease", Rpc(1, 0x13, {0x01}),
       Rpc(1, 0x13, {0x00, 0x06, 0x03, 21, 0x89, 0xAB, 0xCD, 0xEF, 0x02})},
      {"GetBufferSize", Rpc(1, 0x1F), Rpc(1, 0x1F, {0x08, 0x00})},
      {"ReadUnitInfo", Rpc(1, 0x10),
       Rpc(1, 0x10, {0x02, 0x93, 0x00, 0x03, 0x02, 0x60, 0x00, 0xFF})},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), WithCrc(c.reply)) << c.name;
  // The boot loader does not answer the software's commands or its addresses.
  EXPECT_TRUE(Ask({0xF0, 0x41}).empty());
  // Address 1 is the boot loader's own, so this frame does reach the unit. The note "no answer"
  // proves it: a frame nobody took would say that no unit answers at this address.
  EXPECT_TRUE(Ask({0x01, 0x41}).empty());
  EXPECT_EQ(LastRecord().note, "no answer");
  EXPECT_TRUE(Ask(Rpc(7, 0x10)).empty());
  EXPECT_TRUE(Ask(Rpc(1, 0x91)).empty());  // the release 10 code
}

TEST_F(SimulatorTest, OnlyTheUnitsLineSettingsGetAnAnswer) {
  Bus bus = Example("ta1.bus");
  bus.unit.evenParity = true;
  Start(std::move(bus), LineSettings{19200, true, true});
  const Bytes ping = {0xF0, 0x41};
  struct Case {
    const char* name;
    LineSettings line;
    bool answered;
  };
  // Each wrong case differs from the unit in one setting only, so each setting is shown to matter
  // by itself. The matching case comes last and shows that the noise before it left the unit able
  // to answer.
  const Case cases[] = {
      {"wrong speed", {9600, true, true}, false},
      {"one stop bit", {19200, false, true}, false},
      {"no parity", {19200, true, false}, false},
      {"the unit's settings", {19200, true, true}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_.SetLine(c.line));
    const Bytes reply = Ask(ping);
    EXPECT_EQ(reply, c.answered ? WithCrc({0xF0, 0x42}) : Bytes{}) << c.name;
    const RequestRecord record = LastRecord();
    EXPECT_EQ(record.settings, c.line) << c.name;
    EXPECT_EQ(record.noise, !c.answered) << c.name;
  }
}

TEST_F(SimulatorTest, UnitRateChangeThenListensAtTheNewRate) {
  Start(Example("ta1.bus"));
  // 115200 = 0x0001C200; the echo goes out at the old rate.
  EXPECT_EQ(Ask(Rpc(5, 0x30, {0x00, 0x01, 0xC2, 0x00})), WithCrc(Rpc(5, 0x30)));
  // The client is still at 19200 while the unit now listens at 115200, so this ping is heard as
  // noise.
  EXPECT_TRUE(Ask({5, 0x41}).empty());
  ASSERT_TRUE(client_.SetLine(k115200));
  EXPECT_EQ(Ask({5, 0x41}), WithCrc({5, 0x42}));
  EXPECT_EQ(simulator_->Status(0).listening, k115200);
  // A rate the unit does not run at is not answered and changes nothing.
  EXPECT_TRUE(Ask(Rpc(5, 0x30, {0x00, 0x03, 0xD0, 0x90})).empty());  // 250000
  // Still at 115200: the refused rate has not moved the unit.
  EXPECT_EQ(Ask({5, 0x41}), WithCrc({5, 0x42}));
}

TEST_F(SimulatorTest, ProgrammerRateByTableIndexIncludingNonStandardRates) {
  Bus bus = Example("bootloader.bus");
  bus.unit.bootLoaderRelease = 14;  // older table: index 6 is 128000
  Start(std::move(bus), k9600);
  EXPECT_EQ(Ask(Rpc(1, 0x23, {6})), WithCrc(Rpc(1, 0x23)));
  // The reply came at 9600, and only then did the unit move, so the old speed is silent now.
  EXPECT_TRUE(Ask(Rpc(1, 0x12)).empty());
  ASSERT_TRUE(client_.SetLine(LineSettings{128000, true, false}));
  EXPECT_EQ(Ask(Rpc(1, 0x12)), WithCrc(Rpc(1, 0x12, {0x63})));
  // The speed in the record comes from the pseudo-terminal, so this shows that a rate outside the
  // usual list gets through it unchanged.
  EXPECT_EQ(LastRecord().settings.baud, 128000u);
}

TEST_F(SimulatorTest, GotoBootLoaderAndBackToTheSoftware) {
  Bus bus = Example("ta1.bus");
  // Short delays keep the test quick, yet they are not zero, so the unit really leaves the line
  // and the requests after a restart have to be repeated.
  bus.unit.bootDelayMs = 50;
  bus.unit.restartMs = 50;
  Start(std::move(bus));
  EXPECT_EQ(Ask(Rpc(0xF0, 0x11)), WithCrc(Rpc(0xF0, 0x11)));
  // The boot loader comes up at address 1, at the speed the software ran at.
  EXPECT_EQ(AskUntilAnswered(Rpc(1, 0x12)), WithCrc(Rpc(1, 0x12, {0x43})));
  EXPECT_EQ(simulator_->Status(0).mode, UnitMode::kBootLoader);
  EXPECT_TRUE(Ask({0xF0, 0x41}).empty());
  EXPECT_EQ(Ask(Rpc(1, 0x32)), WithCrc(Rpc(1, 0x32)));
  EXPECT_EQ(AskUntilAnswered({0xF0, 0x41}), WithCrc({0xF0, 0x42}));
  EXPECT_EQ(simulator_->Status(0).mode, UnitMode::kSoftware);
  EXPECT_TRUE(Ask(Rpc(1, 0x12)).empty());
  // ResetSystem also takes the unit off the line for a while.
  EXPECT_EQ(Ask(Rpc(5, 0x18)), WithCrc(Rpc(5, 0x18)));
  EXPECT_EQ(AskUntilAnswered({5, 0x41}), WithCrc({5, 0x42}));
  // One restart into the boot loader, one back to the software and one for ResetSystem.
  EXPECT_EQ(simulator_->Status(0).restarts, 3u);
}

TEST_F(SimulatorTest, RemoteUnitsAnswerAtTheirIds) {
  Start(Example("da2-remotes.bus"));
  // The data is the number of remote units followed by their addresses: two, at 3 and 9.
  EXPECT_EQ(Ask(Rpc(5, 0x17)), WithCrc(Rpc(5, 0x17, {2, 3, 9})));
  EXPECT_EQ(Ask(Rpc(3, 0x10)),
            WithCrc(Rpc(3, 0x10, {0x02, 0x88, 0x00, 0x04, 0x02, 0x5D, 0x01, 0xFF})));
  // Remote units are numbered from 1 in bus order, so address 3 is unit 1 and address 9 is unit 2.
  EXPECT_EQ(LastRecord().unit, 1);
  EXPECT_EQ(Ask(Rpc(9, 0x1B)), WithCrc(Rpc(9, 0x1B, {9})));
  EXPECT_EQ(LastRecord().unit, 2);
  EXPECT_EQ(Ask({0xF0, 0x41}), WithCrc({0xF0, 0x42}));  // only the display answers
  EXPECT_EQ(LastRecord().unit, 0);
  EXPECT_TRUE(Ask(Rpc(4, 0x10)).empty());
  EXPECT_EQ(LastRecord().unit, -1);
  // A remote unit has faults of its own.
  simulator_->SetFaults(1, {{FaultKind::kDrop, kAnyCommand, -1, 1.0, -1}});
  EXPECT_TRUE(Ask(Rpc(3, 0x10)).empty());
  // The other remote still answers, so the rule set on unit 1 stays with unit 1.
  EXPECT_FALSE(Ask(Rpc(9, 0x10)).empty());
  simulator_->SetFaults(1, {});
  // While the display is in its boot loader its remote units cannot be reached.
  EXPECT_EQ(Ask(Rpc(5, 0x11)), WithCrc(Rpc(5, 0x11)));
  EXPECT_FALSE(AskUntilAnswered(Rpc(1, 0x12)).empty());
  // Address 3 was answered earlier in this test. The remote itself has not changed, but the
  // display relays only while its software runs.
  EXPECT_TRUE(Ask(Rpc(3, 0x10)).empty());
}

TEST_F(SimulatorTest, BlankChipAnswersOnlyTheHandshakeAt115200) {
  Start(Example("blank.bus"));
  EXPECT_TRUE(AskRaw(Text("?")).empty());  // 19200: noise
  ASSERT_TRUE(client_.SetLine(k115200));
  // A well-formed frame is nothing special to a blank chip, which is handed raw bytes and answers
  // only the handshake texts.
  EXPECT_TRUE(Ask(Rpc(1, 0x12)).empty());
  EXPECT_TRUE(Ask({0xF0, 0x41}).empty());
  EXPECT_EQ(AskRaw(Text("?")), Text("Synchronized\r\n"));
  // The chip sends the text back before its OK, so the answer holds both lines.
  EXPECT_EQ(AskRaw(Text("Synchronized\r\n")), Text("Synchronized\r\nOK\r\n"));
  EXPECT_TRUE(LastRecord().isp);
}

TEST_F(SimulatorTest, EachFaultKind) {
  const Bytes request = Rpc(5, 0x10);
  const Bytes good = WithCrc(Rpc(5, 0x10, {0x02, 0x88, 0x00, 0x06, 0x02, 0x63, 0x07, 0xFF}));
  Start(Example("ta1.bus"));

  simulator_->SetFaults(0, {{FaultKind::kDrop, 0x10, 1, 1.0, -1}});
  EXPECT_TRUE(Ask(request).empty()) << "drop";
  EXPECT_NE(LastRecord().note.find("reply dropped"), std::string::npos);
  EXPECT_EQ(Ask(request), good) << "drop fires once";
  EXPECT_EQ(Ask({5, 0x41}), WithCrc({5, 0x42})) << "drop on another command";

  simulator_->SetFaults(0, {{FaultKind::kCorrupt, 0x10, -1, 1.0, 4}});
  Bytes corrupted = good;
  corrupted[4] ^= 0xFF;
  EXPECT_EQ(Ask(request), corrupted) << "corrupt";

  simulator_->SetFaults(0, {{FaultKind::kJunk, 0x10, -1, 1.0, 3}});
  const Bytes withJunk = Ask(request);
  ASSERT_EQ(withJunk.size(), good.size() + 3) << "junk";
  EXPECT_EQ(Bytes(withJunk.begin() + 3, withJunk.end()), good);

  simulator_->SetFaults(0, {{FaultKind::kWrongEcho, 0x10, -1, 1.0, -1}});
  EXPECT_EQ(Ask(request), WithCrc(Rpc(5, 0x11, {0x02, 0x88, 0x00, 0x06, 0x02, 0x63, 0x07, 0xFF})))
      << "wrong echo";

  simulator_->SetFaults(0, {{FaultKind::kTwin, 0x10, -1, 1.0, -1}});
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  EXPECT_EQ(Ask(request), twice) << "twin: two well-framed replies";
  EXPECT_NE(LastRecord().note.find("a second unit answers"), std::string::npos);

  simulator_->SetFaults(0, {{FaultKind::kOtherAddress, 0x10, -1, 1.0, 9}});
  EXPECT_EQ(Ask(request), WithCrc(Rpc(9, 0x10, {0x02, 0x88, 0x00, 0x06, 0x02, 0x63, 0x07, 0xFF})))
      << "reply from another address";
  simulator_->SetFaults(0, {{FaultKind::kOtherAddress, kPingCommand, -1, 1.0, -1}});
  EXPECT_EQ(Ask({5, 0x41}), WithCrc({6, 0x42})) << "the address asked plus 1";

  simulator_->SetFaults(0, {{FaultKind::kAfter, 0x10, -1, 1.0, 3}});
  EXPECT_TRUE(Ask(request).empty()) << "after: attempt 1";
  EXPECT_TRUE(Ask(request).empty()) << "after: attempt 2";
  EXPECT_EQ(Ask(request), good) << "after: attempt 3";

  simulator_->SetFaults(0, {{FaultKind::kSilence, 0x10, 1, 1.0, 2000}});
  EXPECT_TRUE(Ask(request).empty()) << "silence";
  EXPECT_TRUE(Ask({5, 0x41}).empty()) << "silence covers every command";
  EXPECT_EQ(AskUntilAnswered({5, 0x41}), WithCrc({5, 0x42})) << "silence ends";
  EXPECT_EQ(Ask(request), good);
}

// A late reply is the right reply, sent after its delay; a request sent meanwhile is
// answered after it.
TEST_F(SimulatorTest, ALateReplyComesAfterItsDelay) {
  const Bytes request = Rpc(5, 0x10);
  Start(Example("ta1.bus"));
  const Bytes good = Ask(request);
  ASSERT_FALSE(good.empty());
  simulator_->SetFaults(0, {{FaultKind::kLate, 0x10, 1, 1.0, 400}});
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(request), good);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
  EXPECT_NE(LastRecord().note.find("late by 400 ms"), std::string::npos) << LastRecord().note;
  EXPECT_EQ(Ask(request), good) << "late fires once";
}

// A test follows a reply under way without waiting for it: Replying() says so, the count so
// far comes at once without the pending request, and the wait for a note ends when the late
// reply's record comes.
TEST_F(SimulatorTest, AReplyUnderWayCanBeFollowedWhileItWaits) {
  Start(Example("ta1.bus"));
  ASSERT_FALSE(Ask(Rpc(5, 0x10)).empty());
  EXPECT_FALSE(simulator_->Replying());
  const size_t before = simulator_->RequestsSoFar();
  simulator_->SetFaults(0, {{FaultKind::kLate, 0x10, 1, 1.0, 1500}});
  ASSERT_TRUE(client_.SendRaw(WithCrc(Rpc(5, 0x10))));
  const auto sent = std::chrono::steady_clock::now();
  while (!simulator_->Replying() && std::chrono::steady_clock::now() - sent < 1s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(simulator_->Replying()) << "the late reply never started";
  EXPECT_EQ(simulator_->RequestsSoFar(), before);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms) << "the count waited for the reply";
  EXPECT_FALSE(simulator_->WaitForNote("late by", before, 100));
  EXPECT_TRUE(simulator_->WaitForNote("late by", before, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_FALSE(simulator_->Replying());
  EXPECT_FALSE(simulator_->WaitForNote("late by", before + 1, 0)) << "only from the entry on";
}

// The line goes away under the program and comes back: the units keep what they were doing
// (here the speed they were switched to) and answer on the new line at the same link.
TEST_F(SimulatorTest, ALineThatComesBackKeepsTheUnitsState) {
  SimulatorOptions options;
  char folder[] = "/tmp/sim-replug-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  options.linkPath = std::string(folder) + "/com1";
  Start(Example("ta1.bus"), k19200, options);
  EXPECT_EQ(Ask(Rpc(5, 0x30, {0x00, 0x01, 0xC2, 0x00})), WithCrc(Rpc(5, 0x30)));
  const std::string before = simulator_->StateText();
  simulator_->Stop();
  EXPECT_FALSE(std::filesystem::exists(options.linkPath));
  std::string error;
  ASSERT_TRUE(simulator_->Replug(&error)) << error;
  EXPECT_EQ(simulator_->StateText(), before);
  ASSERT_TRUE(client_.Open(options.linkPath, k115200));
  EXPECT_EQ(Ask({5, 0x41}), WithCrc({5, 0x42}));
  EXPECT_EQ(simulator_->Status(0).listening, k115200);
  simulator_->Stop();
  std::filesystem::remove_all(folder);
}

TEST_F(SimulatorTest, FaultsAndLengthHeaderFromTheBusFile) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(
      ParseBus("[unit]\ncard = 653\nmodbus = 4\nlength_header = mirror\n"
               "fault = drop on ping times 1\n",
               "t", bus, error))
      << error;
  Start(std::move(bus));
  // The fault in the bus text is spent on this first ping, so the same request is answered next.
  // That reply has no header, because mirror mode adds one only when the request had it.
  EXPECT_TRUE(Ask({4, 0x41}).empty());
  EXPECT_EQ(Ask({4, 0x41}), WithCrc({4, 0x42}));
  const Bytes withHeader = Ask({4, 0x41}, true);
  // The header's 4 counts two packet bytes and two CRC bytes. The CRC is the same as without a
  // header, since it covers the packet only.
  EXPECT_EQ(withHeader, (Bytes{0xF1, 4, 4, 0x42, WithCrc({4, 0x42})[2], WithCrc({4, 0x42})[3]}));
  EXPECT_TRUE(LastRecord().lengthHeader);
}

// Two remote units given one ID (shared_id): both hear a request to it, both act on it and
// both answer, the first in bus-file order first.
TEST_F(SimulatorTest, RemoteUnitsThatShareAnIdBothAnswer) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(ParseBus("[unit]\ncard = 653\nmodbus = 5\nsoftware = 6.05r01\n"
                       "[remote]\ncard = 648\nmodbus = 9\nsoftware = 6.05r02\n"
                       "[remote]\ncard = 649\nmodbus = 9\nshared_id = yes\nsoftware = 6.05r03\n",
                       "t", bus, error))
      << error;
  Start(std::move(bus));
  const Bytes both = Ask(Rpc(9, 0x10));
  const Bytes first = WithCrc(Rpc(9, 0x10, {0x02, 0x88, 0x00, 0x00, 0x02, 0x5D, 0x00, 0xFF}));
  const Bytes second = WithCrc(Rpc(9, 0x10, {0x02, 0x89, 0x00, 0x00, 0x02, 0x5D, 0x00, 0xFF}));
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(both, expected);
  EXPECT_NE(LastRecord().note.find("unit 2 answers too (shared ID)"), std::string::npos);
  // Both take a file written to the address.
  ASSERT_FALSE(Ask(Rpc(9, 0x29, {1, 0x01, 0x02})).empty());
  EXPECT_TRUE(simulator_->File(1, 1, 0x0102).has_value());
  EXPECT_TRUE(simulator_->File(2, 1, 0x0102).has_value());
}

// The test jig's proxy service: frames with the proxy header reach the unit behind the jig
// only while the service is open and the jig's port runs at that unit's rate; the reply comes
// back with the jig's proxy header and a length header.
TEST_F(SimulatorTest, TheTestJigRelaysProxyFramesToTheUnitBehindIt) {
  Start(Example("jig-proxy.bus"));
  // [jig] 'G' '>' port length, then the packet for the unit behind it; with a length header.
  auto proxied = [&](const Bytes& packet, uint8_t port = 2) {
    Bytes body = {0x02, 'G', '>', port, static_cast<uint8_t>(packet.size())};
    body.insert(body.end(), packet.begin(), packet.end());
    body = WithCrc(body);
    Bytes frame = {0xF1, static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    return AskRaw(frame);
  };
  const Bytes readInfo = Rpc(7, 0x10);
  EXPECT_TRUE(proxied(readInfo).empty());
  EXPECT_NE(LastRecord().note.find("proxy service closed"), std::string::npos);

  EXPECT_EQ(Ask(Rpc(2, 0x3E)), WithCrc(Rpc(2, 0x3E, {0})));
  // Found: result 0, port 2, 57600 baud, ID 7, not in its boot loader.
  EXPECT_EQ(Ask(Rpc(2, 0x3C)),
            WithCrc(Rpc(2, 0x3C, {0, 2, 0x00, 0x00, 0xE1, 0x00, 7, 0})));

  const Bytes reply = proxied(readInfo);
  ASSERT_GT(reply.size(), 9u);
  EXPECT_EQ(reply[0], 0xF1);
  EXPECT_EQ(reply[1], reply.size() - 2);
  const Bytes body(reply.begin() + 2, reply.end());
  EXPECT_EQ(Crc16(body.data(), body.size()), 0);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0x02, 'G', '?', 2}));
  // The transmitter's own answer: card 648, circuit 6.
  EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 13),
            (Bytes{7, 0x45, 0x10, 0x10, 0x02, 0x88, 0x00, 0x06}));
  EXPECT_EQ(LastRecord().unit, 2);
  // Another port of the jig leads nowhere.
  EXPECT_TRUE(proxied(readInfo, 3).empty());

  // The jig's port at another rate than the transmitter's: nothing gets through, until the
  // transmitter is told the rate too.
  EXPECT_EQ(Ask(Rpc(2, 0x3D, {2, 0x00, 0x01, 0xC2, 0x00})),
            WithCrc(Rpc(2, 0x3D, {2, 0x00, 0x01, 0xC2, 0x00, 0})));
  EXPECT_TRUE(proxied(readInfo).empty());
  EXPECT_EQ(Ask(Rpc(2, 0x3D, {2, 0x00, 0x00, 0xE1, 0x00})),
            WithCrc(Rpc(2, 0x3D, {2, 0x00, 0x00, 0xE1, 0x00, 0})));
  EXPECT_FALSE(proxied(Rpc(7, 0x30, {0x00, 0x01, 0xC2, 0x00})).empty());
  EXPECT_EQ(simulator_->Status(2).listening.baud, 115200u);
  EXPECT_TRUE(proxied(readInfo).empty());
  EXPECT_EQ(Ask(Rpc(2, 0x3D, {2, 0x00, 0x01, 0xC2, 0x00})),
            WithCrc(Rpc(2, 0x3D, {2, 0x00, 0x01, 0xC2, 0x00, 0})));
  EXPECT_FALSE(proxied(readInfo).empty());

  // Closed again: no more relaying; the unit behind the jig is never on the jig's own bus.
  EXPECT_EQ(Ask(Rpc(2, 0x3F)), WithCrc(Rpc(2, 0x3F, {0})));
  EXPECT_TRUE(proxied(readInfo).empty());
  EXPECT_TRUE(Ask(readInfo).empty());
  EXPECT_EQ(Ask(Rpc(2, 0x17)), WithCrc(Rpc(2, 0x17, {1, 60})));
}

// A remote unit with id_after_restart answers, and is listed, under the new ID once it has
// restarted.
TEST_F(SimulatorTest, ARemoteUnitCanComeBackUnderAnotherId) {
  Bus bus = Example("da2-bus.bus");
  bus.remotes[0].idAfterRestart = 4;
  for (UnitConfig* u : {&bus.unit, &bus.remotes[0], &bus.remotes[1]}) u->restartMs = 50;
  Start(bus);
  EXPECT_EQ(Ask(Rpc(5, 0x17)), WithCrc(Rpc(5, 0x17, {2, 3, 9})));
  ASSERT_EQ(Ask(Rpc(5, 0x18)), WithCrc(Rpc(5, 0x18)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Ask(Rpc(5, 0x17)), WithCrc(Rpc(5, 0x17, {2, 4, 9})));
  EXPECT_TRUE(Ask(Rpc(3, 0x10)).empty());
  EXPECT_FALSE(Ask(Rpc(4, 0x10)).empty());
}

TEST_F(SimulatorTest, FramesSplitAcrossWritesAndNoiseBetweenThem) {
  Start(Example("ta1.bus"));
  const Bytes first = WithCrc(Rpc(5, 0x1B));
  const size_t before = simulator_->RequestCount();
  // Three noise bytes come first, the last of them equal to the default address, so the framer has
  // to rule out a frame starting there. Then come the first two of the six frame bytes.
  ASSERT_TRUE(client_.SendRaw({0x13, 0x00, 0xF0, first[0], first[1]}));
  // Long enough for the two writes to arrive in separate reads, and far below the 1000 ms after
  // which a partial frame is forgotten.
  std::this_thread::sleep_for(30ms);
  Bytes rest(first.begin() + 2, first.end());
  const Bytes second = WithCrc({0xF0, 0x41});
  // The second write holds the other four bytes of the first frame, two noise bytes and a complete
  // ping, so a single batch has to yield two frames.
  rest.insert(rest.end(), {0x77, 0x45});
  rest.insert(rest.end(), second.begin(), second.end());
  ASSERT_TRUE(client_.SendRaw(rest));
  ASSERT_TRUE(simulator_->WaitForRequests(before + 2, 3000));
  Bytes expected = WithCrc(Rpc(5, 0x1B, {0x05}));
  const Bytes pong = WithCrc({0xF0, 0x42});
  expected.insert(expected.end(), pong.begin(), pong.end());
  // Both replies are on the line in the order of the requests.
  EXPECT_EQ(client_.ReadUntilQuiet(20), expected);
  const std::vector<RequestRecord> records = simulator_->Requests();
  EXPECT_NE(records[before].note.find("after 3 noise bytes"), std::string::npos);
  EXPECT_NE(records[before + 1].note.find("after 2 noise bytes"), std::string::npos);
}

TEST_F(SimulatorTest, GarbledNoiseIsSkippedAndTheNextFrameAnswered) {
  SimulatorOptions options;
  options.noise = NoiseMode::kGarble;
  Start(Example("ta1.bus"), k9600, options);
  EXPECT_TRUE(Ask({0xF0, 0x41}).empty());
  EXPECT_TRUE(LastRecord().noise);
  ASSERT_TRUE(client_.SetLine(k19200));
  // The garbled ping is still in the framer when this one arrives, so the answer shows that the
  // framer gets past it without a pause.
  EXPECT_EQ(Ask({0xF0, 0x41}), WithCrc({0xF0, 0x42}));
}

TEST_F(SimulatorTest, NoReplyWhenTheProgramLeftTheUnitsSettings) {
  SimulatorOptions options;
  // A full second between hearing the request and replying gives the client time to change its
  // line in between.
  options.turnaroundUs = 1000000;
  Start(Example("ta1.bus"), k19200, options);
  const size_t before = simulator_->RequestCount();
  ASSERT_TRUE(client_.SendPacket({0xF0, 0x41}));
  std::this_thread::sleep_for(200ms);  // the unit has heard the request by now
  ASSERT_TRUE(client_.SetLine(k9600));
  ASSERT_TRUE(simulator_->WaitForRequests(before + 1, 3000));
  // The default noise mode is kDrop, so nothing at all arrives, not even wrong bytes.
  EXPECT_TRUE(client_.ReadUntilQuiet(20).empty());
  const RequestRecord record = LastRecord();
  EXPECT_FALSE(record.replied);
  EXPECT_NE(record.note.find("the program's line runs at 9600 8N2"), std::string::npos)
      << record.note;
}

// The program's search for a unit on a port, step by step: the blank-chip probe at
// 115200, the boot loader at 9600 and 115200, then pings at the default address at five
// speeds, and GetModbusAddress for a unit that answered. Every example is found in the
// state it is in.
struct Found {
  enum Kind { kNothing, kBlankChip, kBootLoader, kSoftware } kind = kNothing;
  uint32_t baud = 0;
  // Stays 0 when nothing or a blank chip was found. For software it is the unit's own address, or
  // 0xF0 if the unit answered pings but never GetModbusAddress.
  uint8_t address = 0;
};

// Keeps only a reference to the client, which must be open and outlive it. Exchange does one
// checked request and Run tries the states in order; both leave the line at the last speed they
// used.
class Discovery {
 public:
  explicit Discovery(ScriptedClient& client) : client_(client) {}

  // One exchange; true when an intact reply with the right address and function came.
  // The limit is wider than the program's 50 ms so that a loaded machine does not matter.
  bool Exchange(uint32_t baud, const Bytes& request, size_t replyLength, Bytes* reply = nullptr) {
    client_.SetLine(LineSettings{baud, true, false});
    // Throws away late bytes of an earlier attempt, which would otherwise be read as the start of
    // this reply.
    client_.ReadUntilQuiet(1);
    client_.SendPacket(request);
    const Bytes got = client_.Read(replyLength + 2, 200);
    // The length is tested first because the CRC check steps back two bytes from the end, which a
    // shorter reply would not have.
    if (got.size() != replyLength + 2 || got != WithCrc(Bytes(got.begin(), got.end() - 2))) {
      return false;
    }
    // A ping 0x41 is answered with 0x42; other requests repeat 0x45. The code byte is not
    // compared.
    if (got[0] != request[0] || (request[1] == 0x41 ? got[1] != 0x42 : got[1] != 0x45)) {
      return false;
    }
    if (reply != nullptr) *reply = Bytes(got.begin(), got.end() - 2);
    return true;
  }

  // Returns at the first state that answers, so the order decides: a blank chip, then a boot
  // loader, then running software.
  Found Run() {
    client_.SetLine(k115200);
    client_.ReadUntilQuiet(1);
    client_.SendRaw(Text("?"));
    if (Contains(client_.ReadUntilQuiet(100), "Synchronized\r\n")) {
      client_.SendRaw(Text("Synchronized\r\n"));
      if (Contains(client_.ReadUntilQuiet(100), "OK\r\n")) return {Found::kBlankChip, 115200, 0};
    }
    // The reply is 5 bytes before its CRC: the four head bytes and the version.
    for (uint32_t baud : {9600u, 115200u}) {
      if (Exchange(baud, Rpc(1, 0x12), 5)) return {Found::kBootLoader, baud, 1};
    }
    const uint32_t speeds[] = {19200, 9600, 115200, 57600, 38400};
    // Ten attempts go through the five speeds twice, so a single lost ping does not hide a unit.
    for (int i = 0; i < 10; ++i) {
      const uint32_t baud = speeds[i % 5];
      if (!Exchange(baud, {0xF0, 0x41}, 2)) continue;
      Found found{Found::kSoftware, baud, 0xF0};
      Bytes reply;
      for (int attempt = 0; attempt < 4; ++attempt) {
        if (Exchange(baud, Rpc(0xF0, 0x1B), 5, &reply)) {
          // Index 4 is the first data byte. If all four attempts fail, the unit still counts as
          // found, with the address left at 0xF0.
          found.address = reply[4];
          break;
        }
      }
      return found;
    }
    return {};
  }

 private:
  // Looks for the text anywhere in the bytes, so an echo or stray bytes around it do no harm.
  static bool Contains(const Bytes& bytes, const std::string& text) {
    return std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos;
  }
  ScriptedClient& client_;
};

TEST_F(SimulatorTest, TheSearchFindsEachExampleInItsState) {
  struct Case {
    const char* file;
    Found::Kind kind;
    uint32_t baud;
    uint8_t address;
  };
  const Case cases[] = {
      {"ta1.bus", Found::kSoftware, 19200, 5},
      {"da2-remotes.bus", Found::kSoftware, 19200, 5},
      {"bootloader.bus", Found::kBootLoader, 9600, 1},
      {"blank.bus", Found::kBlankChip, 115200, 0},
      {"dx90.bus", Found::kSoftware, 19200, 2},
      {"ta1-605.bus", Found::kSoftware, 19200, 5},
      {"da1-old.bus", Found::kSoftware, 19200, 4},
      {"tx-strings.bus", Found::kSoftware, 19200, 3},
      {"vcom.bus", Found::kSoftware, 19200, 5},
      {"vcom-nofiles.bus", Found::kSoftware, 19200, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    client_.Close();
    Start(Example(c.file));
    const Found found = Discovery(client_).Run();
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.baud, c.baud);
    EXPECT_EQ(found.address, c.address);
  }
}

TEST_F(SimulatorTest, RestartIntoTheBootLoaderAsAnUpdateDoes) {
  // The unit is found at 19200, moved to 9600 and told to restart into its boot loader;
  // the boot loader then answers at 9600, and a Reset brings the software back at the
  // speed it starts at.
  Start(Example("ta1.bus"));
  Discovery discovery(client_);
  ASSERT_EQ(discovery.Run().kind, Found::kSoftware);
  // 0x00002580 is 9600. The reply is still read at 19200, and the ping on the next line shows that
  // the unit has moved.
  ASSERT_TRUE(discovery.Exchange(19200, Rpc(5, 0x30, {0x00, 0x00, 0x25, 0x80}), 4));
  ASSERT_TRUE(discovery.Exchange(9600, {5, 0x41}, 2));
  ASSERT_TRUE(discovery.Exchange(9600, Rpc(5, 0x11), 4));
  bool bootLoader = false;
  // Each attempt waits up to 200 ms for its reply, so up to about 4 s are allowed for the restart.
  for (int i = 0; i < 20 && !bootLoader; ++i)
    bootLoader = discovery.Exchange(9600, Rpc(1, 0x12), 5);
  ASSERT_TRUE(bootLoader);
  Bytes release;
  ASSERT_TRUE(discovery.Exchange(9600, Rpc(1, 0x13, {0x01}), 13, &release));
  // Index 7 is the fourth data byte, the one that is 21 in the reply of the boot loader example.
  EXPECT_EQ(release[7], 23);
  ASSERT_TRUE(discovery.Exchange(9600, Rpc(1, 0x32), 4));
  // The rate change did not outlast the restart: the software is back at 19200 although the boot
  // loader was last spoken to at 9600.
  ASSERT_TRUE(client_.SetLine(k19200));
  EXPECT_EQ(AskUntilAnswered({5, 0x41}), WithCrc({5, 0x42}));
}

// The program's view of a unit behind a virtual port: IsVComPort, and the unit flags byte
// of ReadAdvancedInfo whose bit 0 says whether the unit accepts update files.
TEST_F(SimulatorTest, VirtualPortUnitsSayWhetherTheyAcceptUpdateFiles) {
  for (const auto& [file, flags] :
       {std::pair{"vcom.bus", 0x01}, std::pair{"vcom-nofiles.bus", 0x00}}) {
    SCOPED_TRACE(file);
    client_.Close();
    Start(Example(file));
    EXPECT_EQ(Ask(Rpc(5, 0x1C)), WithCrc(Rpc(5, 0x1C, {1})));
    const Bytes info = Ask(Rpc(5, 0x14));
    ASSERT_GE(info.size(), 41u);
    EXPECT_EQ(info[15] << 8 | info[16], 606);  // software 6.06: has IsVComPort
    EXPECT_GE(info[8], 14);                    // boot loader release
    EXPECT_EQ(info[6], 4);                     // LPC4078
    EXPECT_EQ(info[38], flags);
  }
}

// Update files written over the line with the file commands, applied when ResetSystem
// restarts the bus: the remote unit applies its own, the unit on the port refuses a damaged
// one, and both show in the request log and the units' status.
TEST_F(SimulatorTest, UpdateFilesAppliedWhenTheBusRestarts) {
  Bus bus = Example("ta1-remotes.bus");
  bus.unit.restartMs = 50;
  bus.remotes[0].restartMs = 80;
  Start(std::move(bus));
  auto fletcher = [](const Bytes& b) {
    const uint32_t sum = Fletcher32(b.data(), b.size());
    return Bytes{uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)};
  };
  // A software container for the TA3 (LPC4337): two records in bank A.
  Bytes first(100), second(60);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 3);
  for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(200 - i);
  Bytes container = {0x1A, 0x00, 0x40, 0x00, 0, 0, 0, 160};
  auto record = [&](uint32_t address, const Bytes& data) {
    const Bytes head = {
        uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0,
        uint8_t(data.size())};
    container.insert(container.end(), head.begin(), head.end());
    container.insert(container.end(), data.begin(), data.end());
  };
  record(0x1A004000, first);
  record(0x1A004100, second);
  container.insert(container.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  Bytes good = container;
  const Bytes trailer = fletcher(container);
  good.insert(good.end(), trailer.begin(), trailer.end());
  Bytes damaged = good;
  damaged[20] ^= 0x10;

  auto place = [&](uint8_t id, uint16_t number, const Bytes& data) {
    const Bytes name = {1, uint8_t(number >> 8), uint8_t(number)};
    ASSERT_EQ(Ask(Rpc(id, 0x29, name)),
              WithCrc(Rpc(id, 0x29, {1, uint8_t(number >> 8), uint8_t(number), 0})));
    for (size_t at = 0; at < data.size(); at += 128) {
      const size_t n = std::min<size_t>(128, data.size() - at);
      Bytes block = {id, 'G', '2',         1,         uint8_t(number >> 8), uint8_t(number), 0,
                     0,  0,   uint8_t(at), uint8_t(n)};
      block.insert(block.end(), data.begin() + at, data.begin() + at + n);
      const Bytes ack = Ask(block);
      ASSERT_EQ(ack.size(), 14u);
      ASSERT_EQ(ack[2], '3');
    }
    ASSERT_EQ(Ask(Rpc(id, 0x2C, name)),
              WithCrc(Rpc(id, 0x2C, {1, uint8_t(number >> 8), uint8_t(number), 0})));
  };
  place(7, 259, good);
  place(5, 258, damaged);
  ASSERT_EQ(Ask(Rpc(5, 0x18)), WithCrc(Rpc(5, 0x18)));
  EXPECT_EQ(simulator_->Status(1).restarts, 1u);  // the remote unit restarts too

  // The TA3 comes back reporting the checks of its new software area. What became of each
  // file is noted on the requests heard after it was taken.
  ASSERT_EQ(AskUntilAnswered({7, 0x41}), WithCrc({7, 0x42}));
  std::string notes;
  for (const RequestRecord& r : simulator_->Requests()) notes += r.note + "; ";
  EXPECT_NE(notes.find("unit 0: update file 1:258 refused: bad checksum trailer"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("unit 1: update file 1:259 applied: software programmed"),
            std::string::npos)
      << notes;
  Bytes area(0x1A00413B - 0x1A004000 + 1, 0xFF);
  std::copy(first.begin(), first.end(), area.begin());
  std::copy(second.begin(), second.end(), area.begin() + 0x100);
  const FlashCheckValues checks = FlashChecksum(area.data(), area.size());
  const Bytes info = Ask(Rpc(7, 0x14));
  ASSERT_GE(info.size(), 31u);
  EXPECT_EQ(Bytes(info.begin() + 25, info.begin() + 31),
            (Bytes{uint8_t(checks.checksum >> 24), uint8_t(checks.checksum >> 16),
                   uint8_t(checks.checksum >> 8), uint8_t(checks.checksum),
                   uint8_t(checks.checkWord >> 8), uint8_t(checks.checkWord)}));
  EXPECT_EQ(simulator_->McuFlash(1, 0x1A004100, 60), second);
  const Simulator::UnitStatus remote = simulator_->Status(1);
  ASSERT_EQ(remote.updateFiles.size(), 1u);
  EXPECT_TRUE(remote.updateFiles[0].applied);
  EXPECT_TRUE(remote.refusedUpdateFiles.empty());
  EXPECT_EQ(simulator_->Status(0).refusedUpdateFiles, std::vector<std::string>{"1:258"});
  EXPECT_FALSE(simulator_->File(0, 1, 258));
  EXPECT_FALSE(simulator_->File(1, 1, 259));
  // The unit on the port kept its flash as it was: erased.
  EXPECT_EQ(simulator_->McuFlash(0, 0, 16), Bytes(16, 0xFF));
}

TEST_F(SimulatorTest, StateTextSummarisesEveryUnit) {
  Start(Example("ta1-remotes.bus"));
  const std::string text = simulator_->StateText();
  for (const char* line :
       {"unit 0 name TA1 transmitter\n", "unit 0 mode software\n", "unit 0 software 6.11r04\n",
        "unit 0 boot_release 23\n", "unit 0 boot_flags 0x02\n", "unit 0 checksum 0x5A3C0F11\n",
        "unit 0 check_word 0x1D2E\n", "unit 1 software 6.08r01\n", "unit 2 boot_release 23\n",
        "unit 0 eeprom header FFFFFFFFFFFFFFFFFFFFFFFF\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Erased LPC4078 flash, 512 KiB; no manufacturing record.
  EXPECT_NE(text.find("unit 0 flash crc32 0x"), std::string::npos);
  EXPECT_NE(text.find("unit 0 manufacturing main " + std::string(80, 'F') + "\n"),
            std::string::npos);
  // The same bus gives the same text; a file and a software write change it.
  Simulator other(Example("ta1-remotes.bus"));
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(other.StateText(), text);
  const Bytes name = {1, 0x01, 0x31};
  ASSERT_EQ(Ask(Rpc(5, 0x29, name)), WithCrc(Rpc(5, 0x29, {1, 0x01, 0x31, 0})));
  ASSERT_EQ(Ask({5, 'G', '2', 1, 0x01, 0x31, 0, 0, 0, 0, 3, 'a', 'b', 'c'}).size(), 14u);
  ASSERT_EQ(Ask(Rpc(5, 0x2C, name)), WithCrc(Rpc(5, 0x2C, {1, 0x01, 0x31, 0})));
  // CRC-32 of "abc" is 0x352441C2.
  EXPECT_NE(simulator_->StateText().find("unit 0 file 1:305 size 3 crc32 0x352441C2\n"),
            std::string::npos)
      << simulator_->StateText();
  // Lines of each unit are together and each starts with the unit's number.
  size_t at = 0;
  std::string previous;
  const std::string now = simulator_->StateText();
  while (at < now.size()) {
    const size_t end = now.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string unit = now.substr(at, now.find(' ', now.find(' ', at) + 1) - at);
    ASSERT_EQ(unit.rfind("unit ", 0), 0u);
    EXPECT_GE(unit, previous);
    previous = unit;
    at = end + 1;
  }
}

// The programmer's MCU write of 16 bytes at the start of the flash: the boot sector.
Bytes FirstBootLoaderBlock() {
  Bytes b = {0, 0, 0, 0, 16};
  b.insert(b.end(), 16, 0x5A);
  return b;
}

// A power cycle ends what the unit was doing: a reply still waiting (late, or for slow
// flash work) never goes, and the unit answers again once it has restarted, not once the
// wait would have ended.
TEST_F(SimulatorTest, APowerCycleEndsALateReplyAndSlowFlashWork) {
  struct Case {
    const char* name;
    UnitMode mode;
    FaultRule rule;
    Bytes request;
    Bytes probe;  // answered once the unit is back
    Bytes head;   // the start of its answer, which is 2 bytes of CRC longer
    size_t size;
  };
  const Case cases[] = {
      {"late reply", UnitMode::kSoftware, {FaultKind::kLate, 0x10, 1, 1.0, 20000}, Rpc(5, 0x10),
       {5, 0x41}, {5, 0x42}, 4},
      // A 32 KiB sector at 1 s per KiB; erased, the software no longer runs.
      {"slow flash", UnitMode::kProgrammer, {FaultKind::kSlowFlash, kAnyCommand, -1, 1.0, 1000},
       Rpc(1, 0x35, {0, 1, 0, 0, 0, 1, 0, 0}), Rpc(1, 0x12), Rpc(1, 0x12), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus = Example("ta1.bus");
    bus.unit.mode = c.mode;
    bus.unit.restartMs = 100;
    Start(bus);
    simulator_->SetFaults(0, {c.rule});
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_.SendRaw(WithCrc(c.request)));
    std::this_thread::sleep_for(300ms);
    simulator_->PowerCycle(0);
    simulator_->SetFaults(0, {});
    // The unit is back (at 19200) well before the wait would have ended, and what comes
    // back is the probe's answer alone.
    const Bytes answer = AskUntilAnswered(c.probe, 5s);
    ASSERT_EQ(answer.size(), c.size);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(c.head.size())),
              c.head);
    EXPECT_EQ(answer, WithCrc(Bytes(answer.begin(), answer.end() - 2)));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    bool noted = false;
    for (const RequestRecord& r : simulator_->Requests()) {
      if (r.bytes == c.request) {
        EXPECT_FALSE(r.replied);
        noted = r.note.find("the power went before the reply") != std::string::npos;
      }
    }
    EXPECT_TRUE(noted);
    simulator_->Stop();
    client_.Close();
  }
}

// A power cut in the middle of a boot loader write: the unit answers nothing at any speed,
// neither the program's requests nor (its first sector holding part of the new boot loader)
// the chip's serial programming handshake.
TEST_F(SimulatorTest, ABrickedUnitAnswersNothingAtAnySpeed) {
  Bus bus = Example("ta1.bus");
  bus.unit.mode = UnitMode::kProgrammer;
  bus.unit.restartMs = 50;
  Start(bus);
  ASSERT_EQ(Ask(Rpc(1, 0x40, FirstBootLoaderBlock())),
            WithCrc(Rpc(1, 0x40, {0, 0, 0, 0, 16, 0})));
  simulator_->PowerCycle(0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(simulator_->Status(0).mode, UnitMode::kBricked);
  EXPECT_NE(simulator_->StateText().find("unit 0 mode bricked\n"), std::string::npos);
  for (uint32_t baud : {9600u, 19200u, 38400u, 57600u, 115200u}) {
    SCOPED_TRACE(baud);
    ASSERT_TRUE(client_.SetLine(LineSettings{baud, true, false}));
    EXPECT_TRUE(Ask({5, 0x41}).empty());
    EXPECT_TRUE(Ask({0xF0, 0x41}).empty());
    EXPECT_TRUE(Ask(Rpc(1, 0x12)).empty());
    EXPECT_TRUE(AskRaw(Text("?")).empty());
  }
}

// The backup fields of the bus file are in the state dump, and a boot loader write that
// does not put them back loses them.
TEST_F(SimulatorTest, TheBackupFieldsShowInTheStateAndTheirLoss) {
  Bus bus = Example("ta1.bus");
  bus.unit.mode = UnitMode::kProgrammer;
  bus.unit.backupFields = Text("cal zero=4");
  Start(bus);
  const std::string erasedTail(2 * (256 - 10), 'F');
  EXPECT_NE(simulator_->StateText().find("unit 0 backup 63616C207A65726F3D34" + erasedTail + "\n"),
            std::string::npos)
      << simulator_->StateText();
  EXPECT_EQ(simulator_->McuFlash(0, 0x300, 10), Text("cal zero=4"));
  ASSERT_EQ(Ask(Rpc(1, 0x40, FirstBootLoaderBlock())),
            WithCrc(Rpc(1, 0x40, {0, 0, 0, 0, 16, 0})));
  EXPECT_NE(simulator_->StateText().find("unit 0 backup " + std::string(512, 'F') + "\n"),
            std::string::npos);
}

TEST_F(SimulatorTest, PacingTakesTheLineTime) {
  SimulatorOptions options;
  options.pacing = true;
  Start(Example("ta1.bus"), k19200, options);
  // Move the unit to 9600 baud, where a byte takes 11 bit times (2 stop bits): the 6-byte
  // request and the 43-byte ReadAdvancedInfo reply then take at least 49 * 11 / 9600 s.
  ASSERT_EQ(Ask(Rpc(5, 0x30, {0x00, 0x00, 0x25, 0x80})), WithCrc(Rpc(5, 0x30)));
  ASSERT_TRUE(client_.SetLine(k9600));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_.SendPacket(Rpc(5, 0x14)));
  // 43 bytes are four head bytes, 37 of data and two of CRC.
  const Bytes reply = client_.Read(43, 3000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.size(), 43u);
  // The bound is 56145 microseconds. Only a lower bound is tested, since a loaded machine can make
  // the exchange slower but never faster than the line.
  EXPECT_GE(elapsed, std::chrono::microseconds(49 * 11 * 1000000 / 9600));
}

}  // namespace
}  // namespace sim
