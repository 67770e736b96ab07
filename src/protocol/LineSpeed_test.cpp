#include "protocol/LineSpeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace {

using Bytes = std::vector<uint8_t>;

// One request as the far end saw it: the packet (CRC checked and removed) and the line
// settings the port was opened with when it was written.
struct SeenRequest {
  Bytes packet;
  int32_t rate;
  bool parity;
};

// A unit (or proxy) at the far end of the fake line. It hears only requests sent at the
// rate it listens at, without parity; it answers pings, the three rate requests, and
// switches its own rate after accepting one.
struct FarEnd {
  // Matches the BootAddress set in SetUp, so programmer requests are answered without further
  // setup. Tests of unit software or of a proxy change it.
  uint8_t address = 1;
  int32_t listenRate = 19200;  // 0: hears nothing
  // After an accepted rate request the unit listens at this rate; 0 = the rate asked for
  // (the table entry for the boot loader's index request).
  int32_t rateAfterChange = 0;
  // Must be the table the code under test uses, or the far end moves to a different rate than the
  // port.
  const int32_t* programmerTable = kProgrammerRates;
  uint8_t proxyStatus = 0;
  uint8_t proxyPortEcho = 0xFF;  // 0xFF: echo the port asked for
  std::vector<SeenRequest> seen;

  // With the CRC appended low byte first, the CRC over the whole frame comes out as 0, which is
  // what Answer checks.
  static Bytes Frame(Bytes packet) {
    const uint16_t crc = Crc16(packet.data(), packet.size());
    packet.push_back(static_cast<uint8_t>(crc & 0xFF));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    return packet;
  }

  void Answer(fake::FakeLine& line, const Bytes& written) {
    // A frame needs at least one byte besides the CRC; damaged or shorter writes are dropped
    // without being recorded.
    if (written.size() < 3 || Crc16(written.data(), written.size()) != 0) return;
    Bytes packet(written.begin(), written.end() - 2);
    // Recorded before the rate and address checks, so seen also holds requests the far end could
    // not hear. The tests that count attempts depend on this order.
    seen.push_back({packet, line.settings.baud_rate, line.settings.parity_on});
    // Parity of either kind makes the request unheard, even at the right rate.
    if (line.settings.baud_rate != listenRate || line.settings.parity_on) return;
    if (packet[0] != address) return;
    if (packet.size() == 2 && packet[1] == 0x41) {
      line.Push(Frame({address, 0x42}));
      return;
    }
    // Apart from pings, requests start with the address, 0x45, 0x10 and the command, so parameters
    // begin at packet[4].
    if (packet.size() < 4 || packet[1] != 0x45 || packet[2] != 0x10) return;
    const uint8_t command = packet[3];
    if ((command == 0x23 || command == 0x90) && packet.size() == 5) {
      line.Push(Frame({address, 0x45, 0x10, command}));
      // The index counts from 1: index 7 in the newer table is entry 6, 460800. The new rate
      // applies from the next request on.
      listenRate = rateAfterChange != 0 ? rateAfterChange : programmerTable[packet[4] - 1];
    } else if (command == 0x30 && packet.size() == 8) {
      line.Push(Frame({address, 0x45, 0x10, 0x30}));
      // The rate was sent as itself here, so it is read from the four bytes after the command.
      listenRate = rateAfterChange != 0 ? rateAfterChange : RateIn(packet, 4);
    } else if (command == 0x3D && packet.size() == 9) {
      // The proxy command leaves listenRate alone, because the rate is for the proxy's remote bus
      // and not for the line it is reached on.
      const uint8_t port = proxyPortEcho == 0xFF ? packet[4] : proxyPortEcho;
      line.Push(Frame({address, 0x45, 0x10, 0x3D, port, packet[5], packet[6], packet[7],
                       packet[8], proxyStatus}));
    }
  }

  // Reads four bytes, high byte first: 00 07 08 00 gives 0x70800, which is 460800.
  static int32_t RateIn(const Bytes& packet, size_t at) {
    return static_cast<int32_t>(uint32_t{packet[at]} << 24 | uint32_t{packet[at + 1]} << 16 |
                                uint32_t{packet[at + 2]} << 8 | packet[at + 3]);
  }
};

class LineSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the console are replaced first, so the setup steps that follow already run on
    // the fakes.
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    ConsoleLine = ConsoleLineState{};
    RunLog = RunLogState{};
    // The gates hold pointers to the fixture's own flags, so TearDown has to replace them before
    // the fixture goes away.
    OutputGates = SinkGates{&off, &on, &on};  // debug and detail reach the console
    RunSettings = RunSettingsRecord{};
    RunSettings.PortNumber = 1;
    // The reset comes before BootAddress is set, because it would overwrite the address.
    ResetLinkState();
    RunLink.BootAddress = 1;
    line = &ports.Add(1);
    // The lambda looks up far on each write, so a test may assign a fresh FarEnd in the middle
    // without installing the responder again.
    line->responder = [this](fake::FakeLine& l, const Bytes& bytes) { far.Answer(l, bytes); };
    ports.Install();
    ASSERT_TRUE(ChangeBaudRate());  // opens COM1 at 19200 without parity
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    // Baseline for the checks that a rate change does not open the port again.
    opensAtStart = line->opens;
  }
  void TearDown() override {
    fake::FakePorts::Uninstall();
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
    OutputGates = SinkGates{};
    RunSettings = RunSettingsRecord{};
  }

  // Puts the line at the rate and parity without tracing through the code under test.
  void StartAt(int32_t rate, bool even) {
    // ChangeBaudRate works from RunSettings, so the settings have to be in place before the call.
    RunSettings.InitialBaudRate = rate;
    RunSettings.EvenParity = even;
    ASSERT_TRUE(ChangeBaudRate());
    opensAtStart = line->opens;
    // Clearing the console keeps text from an earlier case from satisfying a later Shows check.
    console.out.clear();
  }
  // The console holds back a line end until more text follows; count it as written.
  bool Shows(const std::string& text) const {
    return quillsub_testing::ConsoleShown(console).find(text) != std::string::npos;
  }
  // Returns the matches in the order they were sent, whatever rate they were sent at, so index i
  // is attempt i + 1 when one function made them all.
  std::vector<SeenRequest> RequestsWithCommand(uint8_t command) const {
    std::vector<SeenRequest> found;
    for (const SeenRequest& r : far.seen) {
      if (r.packet.size() >= 4 && r.packet[1] == 0x45 && r.packet[3] == command) {
        found.push_back(r);
      }
    }
    return found;
  }
  // Counts pings sent, including those the far end could not hear.
  int Pings() const {
    int n = 0;
    for (const SeenRequest& r : far.seen) n += r.packet.size() == 2 && r.packet[1] == 0x41;
    return n;
  }

  // These are members, not locals of SetUp, because OutputGates keeps their addresses for the
  // whole test.
  bool on = true;
  bool off = false;
  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  FarEnd far;
  int opensAtStart = 0;
};

// --- ChangePacketBaudRate, SetPacketTimeout ----------------------------------------------

TEST_F(LineSpeedTest, ParityChangeAloneDoesNotReopenThePort) {
  // Values other than the cleared ones, so the checks below can tell that the call reset them.
  CurrentExchange.previousLength = 5;
  CurrentExchange.replyCount = 3;
  CurrentExchange.proxyHeaderSeen = true;
  EXPECT_TRUE(ChangePacketBaudRate(19200, true, LongReplyTimeout));
  // The fake's open count stays put although the parity setting in RunSettings has changed.
  EXPECT_EQ(line->opens, opensAtStart);
  EXPECT_TRUE(RunSettings.EvenParity);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, 1000);
  EXPECT_EQ(CurrentExchange.previousLength, 0);
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_FALSE(CurrentExchange.proxyHeaderSeen);
  EXPECT_TRUE(Shows("baud rate = 19200 (no change) timeout=1000ms\r\n")) << console.out;
}

TEST_F(LineSpeedTest, RateChangeSwitchesTheOpenPortToTheNewSettings) {
  EXPECT_TRUE(ChangePacketBaudRate(57600, true, LongReplyTimeout));
  EXPECT_EQ(line->opens, opensAtStart);  // never let go of
  // One settings change on the open port and no new open, although the message speaks of
  // re-opening.
  EXPECT_EQ(line->setting_changes.size(), 1u);
  EXPECT_EQ(line->settings.baud_rate, 57600);
  EXPECT_TRUE(line->settings.parity_on);
  EXPECT_TRUE(line->settings.even_parity);
  EXPECT_EQ(RunSettings.InitialBaudRate, 57600);
  EXPECT_TRUE(Shows("ChangePacketBaudRate: re-opening comm port to change baud rate\r\n"))
      << console.out;
  EXPECT_TRUE(Shows("baud rate = 57600 timeout=1000ms (even parity)\r\n")) << console.out;

  console.out.clear();
  EXPECT_TRUE(ChangePacketBaudRate(9600, false, BaseReplyTimeout));
  // The second switch asks for no parity, which shows that the parity of the first is not carried
  // over.
  EXPECT_FALSE(line->settings.parity_on);
  EXPECT_TRUE(Shows("baud rate = 9600 timeout=100ms\r\n")) << console.out;
}

TEST_F(LineSpeedTest, RateThePortRefusesReportsFailureAndLeavesTheFormerLine) {
  // The refused request asks for no parity, so the even-parity case shows that parity is put back
  // along with the rate.
  struct Case {
    int32_t rate;
    bool even;
  } cases[] = {{38400, false}, {57600, true}};
  ports.RefuseRate(921600);
  for (const Case& c : cases) {
    StartAt(c.rate, c.even);
    EXPECT_FALSE(ChangePacketBaudRate(921600, false, LongReplyTimeout)) << c.rate;
    // The port is still open and held, at the line it ran before, and the run's settings
    // say so.
    EXPECT_TRUE(RunPort.IsOpen()) << c.rate;
    EXPECT_EQ(line->opens, opensAtStart) << c.rate;
    EXPECT_EQ(line->settings.baud_rate, c.rate);
    EXPECT_EQ(line->settings.parity_on, c.even) << c.rate;
    EXPECT_EQ(RunSettings.InitialBaudRate, c.rate);
    EXPECT_EQ(RunSettings.EvenParity, c.even);
    // The reply limit keeps its new value even though the rate and parity went back.
    EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  }
  // The line still works at the former rate.
  StartAt(38400, false);
  EXPECT_FALSE(ChangePacketBaudRate(921600, false, LongReplyTimeout));
  far.listenRate = 38400;
  EXPECT_TRUE(Ping(far.address));
}

TEST_F(LineSpeedTest, SetPacketTimeoutChangesOnlyTheLimit) {
  CurrentExchange.previousLength = 5;
  CurrentExchange.replyCount = 3;
  CurrentExchange.receivedCount = 2;
  CurrentExchange.proxyHeaderSeen = true;
  SetPacketTimeout(LongReplyTimeout);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, 1000);
  EXPECT_EQ(CurrentExchange.replyCount, 0);
  EXPECT_EQ(CurrentExchange.receivedCount, 0);
  EXPECT_FALSE(CurrentExchange.proxyHeaderSeen);
  // ChangePacketBaudRate would have cleared this one.
  EXPECT_EQ(CurrentExchange.previousLength, 5);
  EXPECT_EQ(line->opens, opensAtStart);
  EXPECT_TRUE(Shows("baud rate = 19200 (no change) timeout=1000ms\r\n")) << console.out;
}

// --- SetProgrammerBaudRate ---------------------------------------------------------------

TEST_F(LineSpeedTest, ProgrammerRateRequestCyclesThroughTheLineSettings) {
  StartAt(19200, true);
  // The attempts at 19200, 460800 and 115200 go unheard, so the fourth is the first to be
  // answered.
  far.listenRate = 9600;  // answers only on the fourth setting of the cycle
  Unit unit;
  unit.BootLoaderRelease = 23;
  EXPECT_TRUE(SetProgrammerBaudRate(unit, 460800, false));

  const std::vector<SeenRequest> requests = RequestsWithCommand(0x23);
  ASSERT_EQ(requests.size(), 4u);
  const struct {
    int32_t rate;
    bool parity;
  } expected[] = {{19200, true}, {460800, false}, {115200, false}, {9600, false}};
  for (int i = 0; i < 4; ++i) {
    // The index stays 7, the place of 460800 in the newer table, whatever rate the request is sent
    // at.
    EXPECT_EQ(requests[i].packet, (Bytes{0x01, 0x45, 0x10, 0x23, 7})) << "attempt " << i + 1;
    EXPECT_EQ(requests[i].rate, expected[i].rate) << "attempt " << i + 1;
    EXPECT_EQ(requests[i].parity, expected[i].parity) << "attempt " << i + 1;
  }
  // The answer came at 9600, so the port must have made one more switch after it.
  EXPECT_EQ(line->settings.baud_rate, 460800);
  EXPECT_FALSE(line->settings.parity_on);
  EXPECT_FALSE(RunSettings.EvenParity);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  EXPECT_TRUE(Shows("Changing programmer baud rate to 460800\r\n")) << console.out;
  EXPECT_TRUE(Shows("COMPLETE\r\n")) << console.out;
}

TEST_F(LineSpeedTest, ProgrammerThatNeverAnswersFailsAfterSixteenAttempts) {
  far.listenRate = 0;
  Unit unit;
  unit.BootLoaderRelease = 23;
  EXPECT_FALSE(SetProgrammerBaudRate(unit, 230400, false));
  // Four rounds of the four line settings, each sending one request.
  EXPECT_EQ(RequestsWithCommand(0x23).size(), 16u);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

// Pairs a wanted rate with the command, index and final line rate it should lead to. 128000 is
// missing from the newer table and ends as index 5, but is index 6 in the older one; 921600 is
// index 9 there. The last row sits on the release boundary, where 10 still takes command 0x90.
TEST_F(LineSpeedTest, ProgrammerRateTables) {
  struct Case {
    const char* name;
    int32_t wanted;
    uint8_t mcu;
    uint8_t release;
    bool older;
    uint8_t command;
    uint8_t index;
    int32_t lineRate;
    const char* shown;
  } cases[] = {
      {"unknown rate on a newer boot loader", 128000, 5, 15, false, 0x23, 5, 115200,
       "Unknown baudrate: 128000\r\nAvailable baudrates are: 9600 19200 38400 57600 115200 "
       "230400 460800 921600\r\nUsing 115200\r\n"},
      {"128000 on an older boot loader", 128000, 5, 14, true, 0x23, 6, 128000,
       "Programmer baud rate 128000 specified\r\n"},
      {"older table shifts the fast rates", 921600, 5, 12, true, 0x23, 9, 921600,
       "Changing programmer baud rate to 921600\r\n"},
      {"zero selects the default", 0, 5, 23, false, 0x23, 5, 115200,
       "Changing programmer baud rate to 115200\r\n"},
      {"H8S2145 is held at 115200", 460800, 2, 23, false, 0x23, 5, 115200,
       "Programmer baud rate 115200 specified\r\n"},
      {"boot loader release 10 takes the older command", 57600, 5, 10, true, 0x90, 4, 57600,
       "Changing programmer baud rate to 57600\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAt(19200, false);
    // Forgets the former case's requests and returns the far end to 19200, where StartAt has put
    // the port.
    far = FarEnd{};
    far.programmerTable = c.older ? kOlderProgrammerRates : kProgrammerRates;
    Unit unit;
    unit.McuType = c.mcu;
    unit.BootLoaderRelease = c.release;
    // The table is chosen by the argument alone; the boot loader release decides only the command.
    EXPECT_TRUE(SetProgrammerBaudRate(unit, c.wanted, c.older));
    ASSERT_FALSE(far.seen.empty());
    // The far end listens at the entry rate, so the first request is already the one answered.
    EXPECT_EQ(far.seen.front().packet, (Bytes{0x01, 0x45, 0x10, c.command, c.index}));
    EXPECT_EQ(line->settings.baud_rate, c.lineRate);
    EXPECT_EQ(RunSettings.InitialBaudRate, c.lineRate);
    EXPECT_TRUE(Shows(c.shown)) << console.out;
  }
}

TEST_F(LineSpeedTest, ProgrammerAlreadyAtTheRateOnlyLengthensTheLimit) {
  StartAt(115200, false);
  Unit unit;
  unit.BootLoaderRelease = 23;
  EXPECT_TRUE(SetProgrammerBaudRate(unit, 115200, false));
  // No request goes out when the port already runs at the rate, so nothing has to be negotiated.
  EXPECT_TRUE(far.seen.empty());
  EXPECT_EQ(line->opens, opensAtStart);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  EXPECT_TRUE(Shows("No change - already at the specified baud rate 115200\r\n")) << console.out;
}

TEST_F(LineSpeedTest, PortThatCannotTakeTheRateIsFatal) {
  // Attempt 1 runs at 19200 and goes unheard; attempt 2 switches the port to 460800, which the
  // fake refuses.
  far.listenRate = 0;  // the first attempt fails, the second needs the new rate
  ports.RefuseRate(460800);
  Unit unit;
  unit.BootLoaderRelease = 23;
  EXPECT_EQ(fatal_testing::FatalExitCode([&] { SetProgrammerBaudRate(unit, 460800, false); }), 1);
  EXPECT_TRUE(Shows("Fatal Error: Unable to change baudrate\r\n"));
}

// --- SetUnitBaudRate ---------------------------------------------------------------------

Unit SoftwareUnit(int16_t version, uint8_t release, uint8_t mcu = 9) {
  Unit unit;
  unit.Mode = modeTolvenorSoftware;
  unit.Address = 0x21;
  unit.SoftwareVersion = version;
  unit.SoftwareRelease = release;
  unit.McuType = mcu;
  return unit;
}

// Rows on both sides of 6.06r35 check the 230400 cap, and the row of type 2 checks the 115200 cap
// on software new enough to escape the other one. The last row shows that a rate equal to the cap
// passes unchanged.
TEST_F(LineSpeedTest, UnitSoftwareRateLimits) {
  struct Case {
    const char* name;
    Unit unit;
    int32_t wanted;
    int32_t asked;
  } cases[] = {
      {"software 6.05 is held at 230400", SoftwareUnit(605, 50), 921600, 230400},
      {"software 6.06r34 is held at 230400", SoftwareUnit(606, 34), 460800, 230400},
      {"software 6.06r35 takes the full rate", SoftwareUnit(606, 35), 921600, 921600},
      {"software 6.07r00 takes the full rate", SoftwareUnit(607, 0), 460800, 460800},
      {"H8S2145 is held at 115200", SoftwareUnit(611, 4, 2), 230400, 115200},
      {"zero selects the default", SoftwareUnit(605, 0), 0, 115200},
      {"old software may still go to 230400", SoftwareUnit(600, 0), 230400, 230400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAt(19200, false);
    far = FarEnd{};
    far.address = 0x21;
    EXPECT_TRUE(SetUnitBaudRate(c.unit, c.wanted));
    const std::vector<SeenRequest> requests = RequestsWithCommand(0x30);
    // The far end hears the first attempt at 19200, so a second request would mean that a good
    // answer was missed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FarEnd::RateIn(requests[0].packet, 4), c.asked);
    EXPECT_EQ(line->settings.baud_rate, c.asked);
    EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  }
}

TEST_F(LineSpeedTest, UnitRateIsConfirmedByAPingAtTheNewRate) {
  StartAt(19200, true);
  far.address = 0x21;
  // Stands for a unit whose earlier acceptance was lost: it misses the attempt at 19200 and
  // answers the one at 460800.
  far.listenRate = 460800;  // the unit is already at the new rate: odd attempts reach it
  Unit unit = SoftwareUnit(611, 4);
  EXPECT_TRUE(SetUnitBaudRate(unit, 460800));

  const std::vector<SeenRequest> requests = RequestsWithCommand(0x30);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].packet, (Bytes{0x21, 0x45, 0x10, 0x30, 0x00, 0x07, 0x08, 0x00}));
  // The first attempt uses the line as it was found, even parity included; the second drops parity
  // along with the old rate.
  EXPECT_EQ(requests[0].rate, 19200);
  EXPECT_TRUE(requests[0].parity);
  EXPECT_EQ(requests[1].rate, 460800);
  EXPECT_FALSE(requests[1].parity);
  ASSERT_EQ(Pings(), 1);
  // The ping is the last thing sent, after the request was accepted.
  EXPECT_EQ(far.seen.back().packet, (Bytes{0x21, 0x41}));
  EXPECT_EQ(far.seen.back().rate, 460800);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  EXPECT_TRUE(Shows("Tolvenor baud rate 460800 specified\r\n")) << console.out;
  EXPECT_TRUE(Shows("Changing Tolvenor baud rate to 460800\r\n")) << console.out;
  EXPECT_FALSE(Shows("falling back"));
}

TEST_F(LineSpeedTest, UnitUnreachableAtTheNewRateIsBroughtBackTo115200) {
  far.address = 0x21;
  // The far end accepts the request at 19200 and then listens at 115200, so the four pings at
  // 921600 get no answer.
  far.rateAfterChange = 115200;  // takes the request but cannot run at 921600
  Unit unit = SoftwareUnit(611, 4);
  // True although the wanted rate was not reached, because the unit and the port agree on 115200
  // in the end.
  EXPECT_TRUE(SetUnitBaudRate(unit, 921600));

  EXPECT_EQ(Pings(), 4);
  const std::vector<SeenRequest> requests = RequestsWithCommand(0x30);
  // One request for 921600 and one for 115200, since the first fallback attempt is heard.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].packet, (Bytes{0x21, 0x45, 0x10, 0x30, 0x00, 0x01, 0xC2, 0x00}));
  EXPECT_EQ(requests[1].rate, 115200);
  EXPECT_EQ(line->settings.baud_rate, 115200);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  EXPECT_TRUE(Shows("-- could not connect at 921600 - falling back to 115200\r\n"))
      << console.out;
}

TEST_F(LineSpeedTest, UnitLostAfterTheRateChangeFails) {
  far.address = 0x21;
  far.rateAfterChange = 57600;  // gone to a rate nobody tries
  Unit unit = SoftwareUnit(611, 4);
  EXPECT_FALSE(SetUnitBaudRate(unit, 921600));
  EXPECT_EQ(Pings(), 4);
  // The one accepted request, then every fallback attempt at 115200, none of which a far end at
  // 57600 can hear.
  EXPECT_EQ(RequestsWithCommand(0x30).size(), 1u + 150u);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

TEST_F(LineSpeedTest, UnitThatNeverAnswersFailsAfterEightAttempts) {
  far.listenRate = 0;
  Unit unit = SoftwareUnit(611, 4);
  EXPECT_FALSE(SetUnitBaudRate(unit, 230400));
  const std::vector<SeenRequest> requests = RequestsWithCommand(0x30);
  ASSERT_EQ(requests.size(), 8u);
  for (size_t i = 0; i < requests.size(); ++i) {
    // Attempts alternate between the entry rate and the new one, starting with the entry rate.
    EXPECT_EQ(requests[i].rate, i % 2 == 0 ? 19200 : 230400) << i;
  }
  // Pings follow only an accepted request, so there are none here.
  EXPECT_EQ(Pings(), 0);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

TEST_F(LineSpeedTest, UnitRateOnlyForRunningSoftware) {
  Unit unit = SoftwareUnit(611, 4);
  unit.Mode = modeTolvenorBootLoader;
  EXPECT_FALSE(SetUnitBaudRate(unit, 115200));
  // The mode is checked before anything is sent.
  EXPECT_TRUE(line->written.empty());
  StartAt(115200, false);
  unit.Mode = modeTolvenorSoftware;
  EXPECT_TRUE(SetUnitBaudRate(unit, 115200));
  // Still empty after the second call too, since the port already ran at 115200.
  EXPECT_TRUE(line->written.empty());
  EXPECT_TRUE(Shows("No change - already at the specified baud rate\r\n")) << console.out;
}

// --- Ping --------------------------------------------------------------------------------

TEST_F(LineSpeedTest, PingWantsAnIntactAnswerFromTheAddress) {
  far.address = 0x21;
  EXPECT_TRUE(Ping(0x21));
  // Compares the raw bytes, so the CRC and its order are checked as well as the two bytes of the
  // ping.
  EXPECT_EQ(line->written, FarEnd::Frame({0x21, 0x41}));
  EXPECT_FALSE(Ping(0x22));  // nobody there

  line->responder = [](fake::FakeLine& l, const Bytes&) {
    // The frame is intact and the function is right; only the address rules it out.
    l.Push(FarEnd::Frame({0x20, 0x42}));  // another unit's answer
  };
  EXPECT_FALSE(Ping(0x21));
  line->responder = [](fake::FakeLine& l, const Bytes&) {
    Bytes damaged = FarEnd::Frame({0x21, 0x42});
    // Flips one bit after the CRC was made, turning 0x42 into 0x43 under a CRC that no longer
    // matches.
    damaged[1] ^= 0x01;
    l.Push(damaged);
  };
  EXPECT_FALSE(Ping(0x21));
}

// --- SetProxyBaudRate and the proxy path of ChangePacketBaudRate -------------------------

TEST_F(LineSpeedTest, ProxySwitchesItsBusInsteadOfThePort) {
  // The proxy is heard at 19200, the port's own rate, while 57600 is only carried inside the
  // request.
  far.address = 0x30;
  RunLink.ProxyMode = true;
  RunLink.ProxyAddress = 0x30;
  RunLink.ProxyPort = 2;
  EXPECT_TRUE(ChangePacketBaudRate(57600, false, LongReplyTimeout));
  // Proxy mode is off during the rate request and has to be on again afterwards.
  EXPECT_TRUE(RunLink.ProxyMode);
  EXPECT_EQ(line->opens, opensAtStart);
  ASSERT_EQ(line->writes.size(), 1u);
  // Sent to the proxy itself: no length header, no proxy header.
  EXPECT_EQ(line->writes[0], FarEnd::Frame({0x30, 0x45, 0x10, 0x3D, 2, 0x00, 0x00, 0xE1, 0x00}));
  EXPECT_TRUE(Shows("ChangePacketBaudRate: using proxy to change baud rate\r\n"
                    "proxy baud rate = 57600 timeout=1000ms\r\n"))
      << console.out;

  console.out.clear();
  EXPECT_TRUE(ChangePacketBaudRate(57600, false, BaseReplyTimeout));
  // The rate now equals the recorded one, so the proxy is not asked a second time.
  EXPECT_EQ(line->writes.size(), 1u);
  EXPECT_TRUE(Shows("proxy baud rate = 57600 (no change) timeout=100ms\r\n")) << console.out;
}

TEST_F(LineSpeedTest, ProxyStatusAndEchoesDecide) {
  far.address = 0x30;
  // The echoes match and only the status is nonzero, so the first answer settles it.
  far.proxyStatus = 3;
  EXPECT_FALSE(SetProxyBaudRate(0x30, 2, 115200));
  EXPECT_EQ(line->writes.size(), 1u) << "a refusal is an answer, not a reason to retry";

  far.proxyStatus = 0;
  // The answers arrive intact with status 0 but name port 1 instead of 2, so all eight attempts
  // are used up.
  far.proxyPortEcho = 1;  // confirms another port
  line->writes.clear();
  EXPECT_FALSE(SetProxyBaudRate(0x30, 2, 115200));
  EXPECT_EQ(line->writes.size(), 8u);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

// --- Saved connection setting ------------------------------------------------------------

TEST_F(LineSpeedTest, SavedConnectionSettingIsRestored) {
  StartAt(38400, true);
  SaveConnectionBaudRate();
  EXPECT_TRUE(Shows("-- saved connection baud rate = 38400\r\n"));
  // Moves away in both rate and parity, so the restore has to bring back both.
  ASSERT_TRUE(ChangePacketBaudRate(921600, false, LongReplyTimeout));
  RestoreConnectionBaudRate(BaseReplyTimeout);
  EXPECT_EQ(line->settings.baud_rate, 38400);
  EXPECT_TRUE(line->settings.parity_on && line->settings.even_parity);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, BaseReplyTimeout);
  EXPECT_TRUE(Shows("-- restoring saved connection baud rate = 38400\r\n")) << console.out;
}

// --- A switch that must succeed ------------------------------------------------------------

TEST_F(LineSpeedTest, SwitchLineRunsTheLineOrEndsTheRun) {
  StartAt(38400, false);
  SwitchLine(115200, true, LongReplyTimeout);
  EXPECT_EQ(line->settings.baud_rate, 115200);
  EXPECT_TRUE(line->settings.parity_on && line->settings.even_parity);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);

  // Refused only after the first switch, so the second call has a working line at 115200 to fall
  // back on.
  ports.RefuseRate(921600);
  EXPECT_EQ(fatal_testing::FatalExitCode([] { SwitchLine(921600, false, BaseReplyTimeout); }), 1);
  EXPECT_EQ(line->settings.baud_rate, 115200);  // the port keeps its former line
  EXPECT_NE(console.out.find("Unable to change baudrate"), std::string::npos) << console.out;
}

// --- The one reset of the link ----------------------------------------------------------------

TEST_F(LineSpeedTest, ResetLinkStateForgetsTheWholeLink) {
  StartAt(38400, true);
  SaveConnectionBaudRate();
  RunLink.BootAddress = 7;
  RunLink.SetDuplexComms(true);
  RunLink.SetBufferedProtocol(true);
  RunLink.LongFramesAllowed = true;
  RunLink.ProxyMode = true;
  RunLink.ProxyAddress = 3;
  RunLink.ProxyPort = 2;
  RunLink.ShortReplyTimeout = 100;
  RunLink.McuBlockSequence = 42;
  RunSerialLink.ReplyTimeout = LongReplyTimeout + 1;
  RunSerialLink.TotalBytesSent = 5;
  RunSerialLink.TotalBytesReceived = 6;
  RunSerialLink.TransmitStagingCount = 7;
  RunSerialLink.ReceiveStagingCount = 8;
  RunSerialLink.HardwareHandshaking = true;
  RunSerialLink.LockFilePath = String("LCK..ttyS0");
  RunSerialLink.LastOpenErrorText = "Access denied";

  ResetLinkState();

  EXPECT_FALSE(RunPort.IsOpen());
  EXPECT_EQ(SavedConnectionBaudRate(), 0);
  EXPECT_FALSE(SavedConnectionEvenParity());
  EXPECT_EQ(RunLink, LinkState{});
  EXPECT_EQ(RunLink.ShortReplyTimeout, 50);
  EXPECT_EQ(RunSerialLink.ReplyTimeout, 1000);
  EXPECT_EQ(RunSerialLink.TotalBytesSent, 0);
  EXPECT_EQ(RunSerialLink.TotalBytesReceived, 0);
  EXPECT_EQ(RunSerialLink.TransmitStagingCount, 0);
  EXPECT_EQ(RunSerialLink.ReceiveStagingCount, 0);
  EXPECT_FALSE(RunSerialLink.HardwareHandshaking);
  EXPECT_TRUE(RunSerialLink.LockFilePath.empty());
  EXPECT_TRUE(RunSerialLink.LastOpenErrorText.empty());
}

TEST_F(LineSpeedTest, RestoreThatCannotSwitchThePortIsFatal) {
  StartAt(38400, false);
  SaveConnectionBaudRate();
  // The line has to leave 38400 first; a restore to the current rate would count as no change and
  // never ask the port.
  ASSERT_TRUE(ChangePacketBaudRate(115200, false, LongReplyTimeout));
  // Refused only now, because StartAt needed the port to take 38400.
  ports.RefuseRate(38400);
  console.out.clear();
  EXPECT_EQ(fatal_testing::FatalExitCode([] { RestoreConnectionBaudRate(BaseReplyTimeout); }), 1);
  EXPECT_TRUE(Shows("Fatal Error: Unable to change baudrate\r\n"));
}

}  // namespace

}  // namespace firmcaster
