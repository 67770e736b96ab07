#include "units/Reconnect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;

constexpr uint32_t kMinute = 60000;

class ReconnectTest : public units_testing::UnitsTest {
 protected:
  void SetUp() override {
    UnitsTest::SetUp();
    // The port runs at the speed the unit was found at.
    SaveConnectionBaudRate();
  }

  // The unit at the ID read as the program reads it, then restarted with ResetSystem (its
  // record then says the mode is unknown). The console is cleared and the clock noted.
  Unit ReadAndRestart(uint8_t id) {
    Unit u;
    u.Mode = modeTolvenorSoftware;
    u.Address = id;
    EXPECT_TRUE(ReadUnitInfo(u));
    ReadExtendedInfo(u);
    ReadAdvancedInfo(u);
    EXPECT_TRUE(ResetSystem(u));
    EXPECT_EQ(u.Mode, modeUnknown);
    ClearOut();
    start = clock.TickCount();
    return u;
  }

  uint32_t Elapsed() { return clock.TickCount() - start; }

  // A DA2 display (LPC4337) on the bus at the ID, with the serial number.
  sim::UnitConfig Display(uint8_t id, uint32_t serial) {
    sim::UnitConfig c = units_testing::TestUnitConfig(id);
    c.cardNumber = 653;
    c.circuitCode = 1;
    c.mcuType = kMcuLpc4337;
    c.serialNumber = serial;
    return c;
  }

  uint32_t start = 0;
};

// The unit on the port comes back after a short restart, within the first five seconds, or
// after a long one; its record is refreshed either way (a stale record shows it), and dots
// mark only the long wait, ended by a line end.
TEST_F(ReconnectTest, DirectUnitComesBackAndIsRefreshed) {
  struct Case {
    uint32_t restartMs;
    bool dots;
  };
  for (const Case c : {Case{0, false}, Case{3000, false}, Case{12000, true}}) {
    SCOPED_TRACE(c.restartMs);
    unit.restartMs = c.restartMs;
    bus.strictFrames = false;  // the port search sends the blank-chip probe
    RunSettings.DebugOn = false;
    Unit u = ReadAndRestart(5);
    u.SoftwareVersion = 608;
    u.SoftwareRelease = 1;
    u.Checksum = 0;
    u.SerialNumber = 0;
    u.ModbusAddress = 0;

    ASSERT_TRUE(ReconnectToUnit(u));
    EXPECT_EQ(u.Mode, modeTolvenorSoftware);
    EXPECT_EQ(u.Address, 5);
    EXPECT_EQ(u.SoftwareVersion, 611);
    EXPECT_EQ(u.SoftwareRelease, 4);
    EXPECT_EQ(u.Checksum, 0x12345678u);
    EXPECT_EQ(u.SerialNumber, 100234u);
    EXPECT_EQ(u.ModbusAddress, 5);
    EXPECT_GE(Elapsed(), c.restartMs);
    const std::string out = RawOut();
    const std::string head = "Reconnecting to unit 5\r\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    if (c.dots) {
      const std::string rest = out.substr(head.size());
      EXPECT_GT(rest.size(), 2u);
      EXPECT_EQ(rest.find_first_not_of('.'), rest.size() - 2) << rest;
      EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
    } else {
      EXPECT_EQ(out, head);
    }
    // The line is back at the unit's speed with the long reply limit.
    EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
    EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  }
}

TEST_F(ReconnectTest, DirectUnitThatNeverComesBackIsGivenUpAfterAMinute) {
  bus.strictFrames = false;
  RunSettings.DebugOn = false;
  Unit u = ReadAndRestart(5);
  Silence();

  EXPECT_FALSE(ReconnectToUnit(u));
  EXPECT_GE(Elapsed(), kMinute);
  EXPECT_LT(Elapsed(), kMinute + 5000);
  const std::string out = RawOut();
  const std::string head = "Reconnecting to unit 5\r\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  const std::string rest = out.substr(head.size());
  EXPECT_GT(rest.size(), 2u);
  EXPECT_EQ(rest.find_first_not_of('.'), rest.size() - 2) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
}

// Just after its restart the unit on the port is asked for at its software's address and
// speed every 50 ms: a quick restart is met as soon as it answers, a slow one gets the second
// and no more, and a restart whose reply was lost gets the minute; the boot loader's address
// is never asked.
TEST_F(ReconnectTest, RestartedUnitIsAskedForAtItsSoftwareEvery50Ms) {
  struct Case {
    uint32_t restartMs;
    bool answered;
    bool found;
    uint32_t atLeastMs;
    uint32_t belowMs;
  };
  for (const Case c : {Case{300, true, true, 300, 400}, Case{3000, true, false, 1000, 1100},
                       Case{3000, false, true, 3000, 3100}}) {
    SCOPED_TRACE(c.restartMs);
    unit.restartMs = c.restartMs;
    bus.Rebuild();  // the unit of the case before may still be restarting
    Unit u = ReadAndRestart(5);
    bus.heard.clear();

    EXPECT_EQ(AwaitRestartedUnit(u, c.answered), c.found);
    EXPECT_GE(Elapsed(), c.atLeastMs);
    EXPECT_LT(Elapsed(), c.belowMs);
    int pings = 0;
    for (const units_testing::Heard& h : bus.heard) {
      EXPECT_TRUE(h.IsPing() && h.bytes[0] == 5 && h.rate == 19200) << h.bytes.size();
      pings += h.IsPing() ? 1 : 0;
    }
    EXPECT_GE(pings, static_cast<int>(Elapsed() / 50) - 1);
    EXPECT_LE(pings, static_cast<int>(Elapsed() / 50) + 1);
    EXPECT_EQ(Shows("-- no answer to Reset: asking for the unit's software"), !c.answered);
  }
}

// A unit that was found in its boot loader (the run knows it at the boot address, at the boot
// loader's speed) comes back in its software: it is found at the default address on its
// software's speed within the first seconds, not after the boot address has been pinged.
TEST_F(ReconnectTest, UnitFoundInItsBootLoaderIsFoundAgainInItsSoftware) {
  bus.strictFrames = false;
  unit.restartMs = 300;
  Unit u = ReadAndRestart(5);
  u.Address = RunLink.BootAddress;
  RunSettings.UnitId = RunLink.BootAddress;
  ASSERT_TRUE(ChangePacketBaudRate(115200, false, BaseReplyTimeout));
  SaveConnectionBaudRate();
  bus.heard.clear();

  EXPECT_TRUE(AwaitRestartedUnit(u, true));
  ASSERT_TRUE(ReconnectToUnit(u));
  EXPECT_LT(Elapsed(), 1000u);
  EXPECT_EQ(u.Mode, modeTolvenorSoftware);
  EXPECT_EQ(u.Address, 0xF0);
  EXPECT_EQ(RunSettings.UnitId, 0xF0);
  EXPECT_EQ(u.SoftwareVersion, 611);
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_EQ(SavedConnectionBaudRate(), 19200);
  for (const units_testing::Heard& h : bus.heard) EXPECT_NE(h.bytes[0], RunLink.BootAddress);
}

// A remote unit comes back under its own ID, or under another one (found by class and MCU
// type); a serial number other than the recorded one is taken with a warning.
TEST_F(ReconnectTest, RemoteUnitIsFoundAgainUnderItsOwnOrANewId) {
  struct Case {
    uint8_t newId;
    uint32_t newSerial;
    bool warning;
  };
  for (const Case c : {Case{7, 200007, false}, Case{9, 200007, false}, Case{9, 200099, true}}) {
    SCOPED_TRACE(static_cast<int>(c.newId));
    remotes.clear();
    AddRemote(7).serialNumber = 200007;
    remotes[0].restartMs = 3000;
    AddRemote(12).mcuType = kMcuLpc1768;  // a transmitter of another MCU type: never taken
    remotes[1].cardNumber = 648;
    remotes[1].circuitCode = 5;
    Unit u = ReadAndRestart(7);
    if (c.newId != 7 || c.newSerial != 200007) {
      // The unit starts again with another ID (or serial number).
      remotes[0].unitId = c.newId;
      remotes[0].modbusAddress = c.newId;
      remotes[0].serialNumber = c.newSerial;
    }

    ASSERT_TRUE(ReconnectToUnit(u));
    EXPECT_EQ(u.Address, c.newId);
    EXPECT_EQ(u.ModbusAddress, c.newId);
    EXPECT_EQ(u.SerialNumber, c.newSerial);
    EXPECT_EQ(u.Mode, modeTolvenorSoftware);
    EXPECT_EQ(u.McuType, kMcuLpc4078);
    EXPECT_TRUE(Shows("Reconnecting to unit 7\r\n"));
    EXPECT_EQ(Shows("Warning: serial number does not match!"), c.warning);
    if (c.newId == 7) {
      EXPECT_LT(Elapsed(), 10000u);  // the first seconds ask for its own ID
      EXPECT_FALSE(Shows("Checking Tolvenor Unit"));
    } else {
      EXPECT_TRUE(Shows("-- found matching unit: " + std::to_string(c.newId) + "\r\n"));
    }
    EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  }
}

TEST_F(ReconnectTest, TwoMatchingRemoteUnitsEndTheRun) {
  AddRemote(7).serialNumber = 200007;
  AddRemote(8).serialNumber = 200008;  // same class and MCU type
  Unit u = ReadAndRestart(7);
  remotes[0].unitId = 9;
  remotes[0].modbusAddress = 9;

  EXPECT_EQ(FatalExitCode([&] { ReconnectToUnit(u); }), 1);
  EXPECT_TRUE(Shows(
      "Found more than one unit that matches the product type, unable to complete update"));
}

// A display at ID 60 may be a test jig's control display: with the recorded serial number it
// is the unit, with another it is passed over (and does not count as a second match).
TEST_F(ReconnectTest, DisplayAtId60IsTakenOnlyWithTheRecordedSerialNumber) {
  struct Case {
    uint32_t serialAt60;
    bool otherDisplay;
    uint8_t takenId;
  };
  for (const Case c : {Case{300007, false, 60}, Case{300999, true, 12}}) {
    SCOPED_TRACE(c.serialAt60);
    remotes.clear();
    remotes.push_back(Display(7, 300007));
    if (c.otherDisplay) remotes.push_back(Display(12, 300012));
    Unit u = ReadAndRestart(7);
    ASSERT_EQ(u.UnitClass, kClassDisplay);
    remotes[0] = Display(60, c.serialAt60);

    ASSERT_TRUE(ReconnectToUnit(u));
    EXPECT_EQ(u.Address, c.takenId);
    EXPECT_EQ(Shows("-- TestJig control display (ignored)"), c.otherDisplay);
  }
}

}  // namespace

}  // namespace firmcaster
