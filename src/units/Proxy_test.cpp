// The searches for a unit of a wanted kind: among the remote units of the TA1 on the port
// (virtual remote units on its bus), and the proxy search, which only a test jig takes up.
#include "units/Proxy.h"

#include <gtest/gtest.h>

#include "QuillSub/FatalTesting.h"
#include "protocol/LinkState.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "units/RpcTesting.h"
#include "wire/WireCodes.h"

namespace {

using fatal_testing::FatalExitCode;

class ProxyTest : public units_testing::UnitsTest {
 protected:
  void SetUp() override {
    UnitsTest::SetUp();
    connected.Mode = modeTolvenorSoftware;
    connected.Address = 5;
  }
  void Identify() {
    ASSERT_TRUE(ReadUnitInfo(connected));
    ReadExtendedInfo(connected);
    ReadAdvancedInfo(connected);
  }
  sim::UnitConfig& AddRa1(uint8_t id) {
    sim::UnitConfig& ra1 = AddRemote(id);
    ra1.cardNumber = 649;
    ra1.circuitCode = 2;
    ra1.mcuType = kMcuLpc1768;
    ra1.serialNumber = 300000u + id;
    return ra1;
  }
  sim::UnitConfig& AddDisplay(uint8_t id, uint8_t modbus, uint32_t serial) {
    sim::UnitConfig& display = AddRemote(id);
    display.cardNumber = 653;
    display.mcuType = kMcuLpc4337;
    display.modbusAddress = modbus;
    display.serialNumber = serial;
    return display;
  }
  bool SearchRemote(uint8_t unitClass, uint8_t mcu1, uint8_t mcu2 = 0, uint32_t serial = 777) {
    return SearchForMatchingRemoteUnit(connected, unitClass, mcu1, mcu2, serial);
  }

  Unit connected;
};

TEST_F(ProxyTest, TheOneMatchingRemoteUnitBecomesTheTarget) {
  AddRemote(7);  // a TA1 transmitter: another kind
  AddRa1(12);
  Identify();
  EXPECT_TRUE(SearchRemote(kClassRemoteIo, kMcuLpc1768)) << Out();
  EXPECT_TRUE(Shows("-- found matching remote unit: 12\r\n")) << Out();
  EXPECT_EQ(connected.Address, 12);
  EXPECT_EQ(connected.CardNumber, 649);
  EXPECT_EQ(connected.SerialNumber, 300012u);

  // Nothing of the kind: false, and the connected unit is left as it was.
  connected = Unit{};
  connected.Mode = modeTolvenorSoftware;
  connected.Address = 5;
  Identify();
  EXPECT_FALSE(SearchRemote(kClassDisplay, kMcuLpc4337));
  EXPECT_EQ(connected.Address, 5);
}

TEST_F(ProxyTest, TwoMatchingRemoteUnitsEndTheRun) {
  AddRa1(12);
  AddRa1(13);
  Identify();
  EXPECT_EQ(FatalExitCode([&] { SearchRemote(kClassRemoteIo, kMcuLpc1768); }), 1);
  EXPECT_TRUE(Shows("Fatal Error: Found more than one unit that matches the product type, unable "
                    "to complete update\r\n"))
      << Out();
}

TEST_F(ProxyTest, ControlDisplayOfATestJigIsTakenOnlyWithTheWantedSerialNumber) {
  AddDisplay(9, 60, 555);
  Identify();
  EXPECT_FALSE(SearchRemote(kClassDisplay, kMcuLpc4337, 0, 777));
  EXPECT_TRUE(Shows("-- TestJig control display (ignored)")) << Out();
  EXPECT_TRUE(SearchRemote(kClassDisplay, kMcuLpc4337, 0, 555));
  EXPECT_EQ(connected.Address, 9);
}

TEST_F(ProxyTest, AMatchThatCannotTakeARemoteUpdateIsRefused) {
  const struct {
    int16_t software;
    uint8_t bootRelease;
    uint8_t flags;
    const char* reason;
  } cases[] = {
      {599, 23, kUnitFlagUpdateFiles,
       " must be running version 6.00 or later of the Tolvenor software for remote software update."},
      {611, 13, kUnitFlagUpdateFiles,
       " must have boot loader release 14 or later for remote software update. Please use "
       "Loadsmith to update boot loader (requires direct connection to COM1 RS232 port of unit)."},
      {611, 23, 0, " does not support remote software update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    remotes.clear();
    sim::UnitConfig& ra1 = AddRa1(12);
    ra1.softwareVersion = c.software;
    ra1.bootLoaderRelease = c.bootRelease;
    ra1.unitFlags = c.flags;
    connected = Unit{};
    connected.Mode = modeTolvenorSoftware;
    connected.Address = 5;
    Identify();
    ClearOut();
    EXPECT_FALSE(SearchRemote(kClassRemoteIo, kMcuLpc1768));
    EXPECT_TRUE(Shows(std::string("Tolvenor Unit 12") + c.reason + "\r\n")) << Out();
    EXPECT_TRUE(Shows("Cannot update Tolvenor unit 12\r\n")) << Out();
    EXPECT_EQ(connected.Address, 5);
  }
}

TEST_F(ProxyTest, SearchesThatDoNotApply) {
  // Software before 6.00 lists no remote units; a unit that is no test jig has no proxy.
  unit.softwareVersion = 599;
  AddRa1(12);
  Identify();
  EXPECT_FALSE(SearchRemote(kClassRemoteIo, kMcuLpc1768));
  EXPECT_TRUE(Sent(kCmdListRemoteUnits).empty());
  EXPECT_FALSE(SearchForMatchingProxyUnit(connected, kClassRemoteIo, kMcuLpc1768, 0, 777));
  EXPECT_TRUE(Sent(kCmdOpenFirmcasterProxy).empty());
  EXPECT_FALSE(RunLink.ProxyMode);
}

}  // namespace
