// The search among the remote units for one of a wanted kind, and the test jig's control
// display rule, against the virtual unit's bus in memory. The proxy search itself runs
// against the virtual unit over a pseudo-terminal (tests/integration/proxy_test.cpp).
#include "units/Proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "protocol/LinkState.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;

class RemoteSearchTest : public units_testing::UnitsTest {
 protected:
  void SetUp() override {
    UnitsTest::SetUp();
    connected.Mode = modeTolvenorSoftware;
    connected.Address = 5;
  }
  void Read() {
    ASSERT_TRUE(ReadUnitInfo(connected));
    ReadExtendedInfo(connected);
    ReadAdvancedInfo(connected);
  }
  // A DA2 display (LPC4337) on the bus at the ID.
  sim::UnitConfig& AddDisplay(uint8_t id, uint32_t serial) {
    sim::UnitConfig& c = AddRemote(id);
    c.cardNumber = 653;
    c.circuitCode = 1;
    c.mcuType = kMcuLpc4337;
    c.serialNumber = serial;
    return c;
  }

  // Searches for a DA2 display (LPC4357 or LPC4337) with the serial number.
  bool SearchDisplay(uint32_t serial = 300007) {
    return SearchForMatchingRemoteUnit(connected, kClassDisplay, kMcuLpc4357, kMcuLpc4337, serial);
  }

  Unit connected;
};

// One unit of the wanted kind among others: it is taken, its identity copied.
TEST_F(RemoteSearchTest, TheOneMatchingRemoteUnitIsTaken) {
  AddRemote(7);  // a transmitter: another class
  AddDisplay(12, 300012);
  Read();
  EXPECT_TRUE(SearchDisplay()) << Out();
  EXPECT_EQ(connected.Address, 12);
  EXPECT_EQ(connected.CardNumber, 653);
  EXPECT_EQ(connected.SerialNumber, 300012u);
  EXPECT_TRUE(Shows("Checking Tolvenor Unit: 7\r\n"));
  EXPECT_TRUE(Shows("-- found matching remote unit: 12\r\n"));

  // None of the kind: false, the record left alone.
  Unit other = connected;
  EXPECT_FALSE(SearchForMatchingRemoteUnit(other, kClassRemoteIo, kMcuLpc1768, 0, 0));
  EXPECT_EQ(other.Address, 12);
}

// A match that cannot take a remote software update is reported with its reason, and the
// search ends without it.
TEST_F(RemoteSearchTest, AMatchThatCannotBeUpdatedRemotelyEndsTheSearch) {
  struct Case {
    int16_t software;
    uint8_t bootRelease;
    uint8_t flags;
    const char* reason;
  } cases[] = {
      {599, 23, kUnitFlagUpdateFiles,
       " must be running version 6.00 or later of the Tolvenor software for remote software "
       "update.\r\n"},
      {611, 13, kUnitFlagUpdateFiles,
       " must have boot loader release 14 or later for remote software update. Please use "
       "Loadsmith to update boot loader (requires direct connection to COM1 RS232 port of "
       "unit).\r\n"},
      {611, 23, 0, " does not support remote software update.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    remotes.clear();
    sim::UnitConfig& d = AddDisplay(12, 300012);
    d.softwareVersion = c.software;
    d.bootLoaderRelease = c.bootRelease;
    d.unitFlags = c.flags;
    connected = Unit{};
    connected.Mode = modeTolvenorSoftware;
    connected.Address = 5;
    Read();
    ClearOut();
    EXPECT_FALSE(SearchDisplay());
    EXPECT_TRUE(
        Shows(std::string("Tolvenor Unit 12") + c.reason + "Cannot update Tolvenor unit 12\r\n"))
        << Out();
    EXPECT_TRUE(Shows("   Unit Type       : "));  // the unit's report came first
    EXPECT_EQ(connected.CardNumber, 648);         // still the unit on the port
  }
}

TEST_F(RemoteSearchTest, TwoMatchesEndTheRun) {
  AddDisplay(12, 300012);
  AddDisplay(13, 300013);
  Read();
  EXPECT_EQ(FatalExitCode([&] { SearchDisplay(); }), 1);
  EXPECT_TRUE(
      Shows("Found more than one unit that matches the product type, unable to complete update"));
}

// A display at Modbus address 60 is a test jig's control display unless it carries the wanted
// serial number: passed over, it is no second match.
TEST_F(RemoteSearchTest, ATestJigControlDisplayIsPassedOverUnlessItIsTheOneWanted) {
  AddDisplay(12, 300012);
  AddDisplay(60, 300060);
  Read();
  EXPECT_TRUE(SearchDisplay());
  EXPECT_EQ(connected.Address, 12);
  EXPECT_TRUE(Shows("-- TestJig control display (ignored)\r\n"));

  // Wanted by its serial number, the display at 60 is a match too: two now.
  connected = Unit{};
  connected.Mode = modeTolvenorSoftware;
  connected.Address = 5;
  Read();
  EXPECT_EQ(FatalExitCode([&] { SearchDisplay(300060); }), 1);
}

TEST_F(RemoteSearchTest, OnlySoftware600OrLaterIsAskedForItsBus) {
  unit.softwareVersion = 599;
  AddDisplay(12, 300012);
  Read();
  requests.clear();
  EXPECT_FALSE(SearchDisplay());
  EXPECT_TRUE(requests.empty());
}

TEST(TestJigControlDisplay, OnlyADisplayAt60WithAnotherSerialNumber) {
  Unit d;
  d.UnitClass = kClassDisplay;
  d.SerialNumber = 10;
  EXPECT_TRUE(IsTestJigControlDisplay(d, 60, 11));
  EXPECT_FALSE(IsTestJigControlDisplay(d, 60, 10));
  EXPECT_FALSE(IsTestJigControlDisplay(d, 61, 11));
  d.UnitClass = kClassTransmitter;
  EXPECT_FALSE(IsTestJigControlDisplay(d, 60, 11));
}

// Turning the proxy off when it was never turned on leaves the line settings alone.
TEST_F(RemoteSearchTest, TurningAProxyOffThatWasNeverOnChangesNoLineSetting) {
  RunSettings.InitialBaudRate = 19200;
  RunSettings.UnitId = 5;
  TurnProxyOff();
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_EQ(RunSettings.UnitId, 5);
  EXPECT_FALSE(RunLink.ProxyMode);
}

}  // namespace

}  // namespace firmcaster
