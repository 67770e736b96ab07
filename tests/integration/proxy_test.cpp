// The searches for a unit that is not the one on the port, against the virtual unit over a
// real pseudo-terminal: through a test jig's proxy (sim/examples/jig-proxy.bus), and a
// remote unit found again after its restart under another ID (sim/examples/da2-bus.bus).
#include "units/Proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "sim/BusFile.h"
#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "sim/Simulator.h"
#include "catalogue/Selection.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "integration/VirtualUnitLine.h"
#include "platform/Platform.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Reconnect.h"
#include "units/Rpc.h"
#include "update/FlashProgrammer.h"

using namespace firmcaster;

namespace {

using fatal_testing::FatalExitCode;

constexpr uint8_t kCloseFirmcasterProxy = 0x3F;
constexpr uint8_t kBufferedChunk = 0x38;

class UnitSearchTest : public integration::VirtualUnitLineTest {
 protected:
  // Starts the bus as COM1 and connects to the unit on the port at 19200 baud, as a run
  // does; `connected` is its record.
  void Connect(sim::Bus bus) {
    StartLine(std::move(bus), 19200);
    SaveConnectionBaudRate();
    RunSettings.UnitId = unitIdOnPort_;
    connected.Mode = modeTolvenorSoftware;
    connected.Address = RunSettings.UnitId;
    ASSERT_TRUE(ReadUnitInfo(connected));
    ReadExtendedInfo(connected);
    ReadAdvancedInfo(connected);
  }

  int Requests(uint8_t code, int unit) const {
    int n = 0;
    for (const sim::RequestRecord& r : simulator_->Requests()) {
      if (r.unit == unit && r.bytes.size() >= 4 && r.bytes[1] == 0x45 && r.bytes[3] == code) ++n;
    }
    return n;
  }

  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }

  Unit connected;
  uint8_t unitIdOnPort_ = 2;
};

// The TA1 transmitter behind the jig's port 2 is found, becomes the connected unit, and is
// reached through the proxy at its own 57600 baud (the jig's line stays at 19200); turning
// the proxy off brings back the direct line settings and unit ID.
TEST_F(UnitSearchTest, TheUnitBehindATestJigIsFoundThroughItsProxy) {
  Connect(Example("jig-proxy.bus"));
  ASSERT_EQ(connected.CardNumber, 652);
  ASSERT_TRUE(SearchForMatchingProxyUnit(connected, kClassTransmitter, kMcuLpc4078, 0, 100808))
      << Out();
  EXPECT_EQ(connected.CardNumber, 648);
  EXPECT_EQ(connected.SerialNumber, 100808u);
  EXPECT_EQ(connected.Address, 7);
  EXPECT_TRUE(RunLink.ProxyMode);
  EXPECT_EQ(&LinkCarrier(), &BufferedCarrier());
  EXPECT_EQ(RunLink.ProxyAddress, 2);
  EXPECT_EQ(RunLink.ProxyPort, 2);
  EXPECT_EQ(RunSettings.UnitId, 7);
  EXPECT_EQ(RunSettings.InitialBaudRate, 57600);
  EXPECT_EQ(RunLink.ShortReplyTimeout, 100);
  EXPECT_TRUE(Shows("-- found unit ID = 07\r\n")) << Out();
  EXPECT_TRUE(Shows("-- found\r\n"));
  // The transmitter answered through the jig: the simulator saw its requests as its own.
  EXPECT_GT(Requests(0x10, 2), 0);
  // And it goes on answering through it.
  Unit again;
  again.Mode = modeTolvenorSoftware;
  again.Address = 7;
  EXPECT_TRUE(ReadUnitInfo(again));
  EXPECT_EQ(again.CardNumber, 648);

  TurnProxyOff();
  EXPECT_TRUE(CloseFirmcasterProxy(2));
  EXPECT_FALSE(RunLink.ProxyMode);
  EXPECT_NE(&LinkCarrier(), &BufferedCarrier());
  EXPECT_EQ(RunSettings.UnitId, 2);
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_FALSE(RunSettings.EvenParity);
  EXPECT_EQ(SavedConnectionBaudRate(), 19200);
  EXPECT_EQ(RunLink.ShortReplyTimeout, 50);
  // The jig answers directly again; the transmitter is not on its bus.
  Unit jig;
  jig.Mode = modeTolvenorSoftware;
  jig.Address = 2;
  EXPECT_TRUE(ReadUnitInfo(jig));
  EXPECT_EQ(jig.CardNumber, 652);
}

// A unit of another kind behind the jig is not taken: the proxy is off again, the jig's
// service closed, and the line settings and unit ID are exactly as before.
TEST_F(UnitSearchTest, AProxySearchWithoutAMatchLeavesTheDirectLinkAsItWas) {
  Connect(Example("jig-proxy.bus"));
  const int32_t rate = RunSettings.InitialBaudRate;
  const bool parity = RunSettings.EvenParity;
  const uint8_t id = RunSettings.UnitId;
  struct Wanted {
    uint8_t unitClass;
    uint8_t mcuType;
  };
  for (const Wanted& wanted :
       {Wanted{kClassTransmitter, kMcuLpc1768}, Wanted{kClassDisplay, kMcuLpc4078}}) {
    EXPECT_FALSE(SearchForMatchingProxyUnit(connected, wanted.unitClass, wanted.mcuType, 0, 0));
    EXPECT_EQ(RunSettings.InitialBaudRate, rate);
    EXPECT_EQ(RunSettings.EvenParity, parity);
    EXPECT_EQ(RunSettings.UnitId, id);
    EXPECT_EQ(SavedConnectionBaudRate(), rate);
    EXPECT_FALSE(RunLink.ProxyMode);
    EXPECT_EQ(connected.CardNumber, 652);
  }
  EXPECT_EQ(Requests(kCloseFirmcasterProxy, 0), 2);
  // A second MCU type matches.
  EXPECT_TRUE(
      SearchForMatchingProxyUnit(connected, kClassTransmitter, kMcuLpc1768, kMcuLpc4078, 0));
}

// Only a test jig with software 6.06 or later has the proxy: nothing is sent otherwise.
TEST_F(UnitSearchTest, OnlyATestJigIsAskedForItsProxy) {
  unitIdOnPort_ = 5;
  Connect(Example("da2-bus.bus"));
  const size_t before = simulator_->RequestCount();
  EXPECT_FALSE(SearchForMatchingProxyUnit(connected, kClassTransmitter, kMcuLpc4078, 0, 0));
  EXPECT_EQ(simulator_->RequestCount(), before);
}

// The flash programmer goes into the unit behind the jig's proxy as buffered chunks, each
// collected by the unit and committed to its RAM, and then runs.
TEST_F(UnitSearchTest, TheProgrammerGoesThroughTheProxyAsBufferedChunks) {
  setenv("TOLVENORSAMPLEDATA", "1", 1);  // the catalogue's programmer may go into the unit
  Connect(Example("jig-proxy.bus"));
  ASSERT_TRUE(SearchForMatchingProxyUnit(connected, kClassTransmitter, kMcuLpc4078, 0, 0));
  bool downloaded = false;
  const std::optional<int> fatal = FatalExitCode([&] {
    ASSERT_TRUE(InitialiseForUpdate(connected));
    ASSERT_EQ(connected.Mode, modeTolvenorBootLoader);
    const Image programmer = SelectFlashProgrammer(connected, false).programmer;
    ASSERT_NE(programmer.data, nullptr);
    downloaded = DownloadFlashProgrammer(connected, programmer.data, programmer.length, "");
  });
  ASSERT_EQ(fatal, std::nullopt) << Out();
  ASSERT_TRUE(downloaded) << Out();
  EXPECT_TRUE(Shows("-- using buffered protocol")) << Out();
  EXPECT_GT(Requests(kBufferedChunk, 2), 0);
  EXPECT_EQ(simulator_->Status(2).mode, sim::UnitMode::kProgrammer);
}

// A remote unit that restarts under another ID is found again by its class and MCU type; one
// that also reports another serial number is taken with a warning.
TEST_F(UnitSearchTest, ARemoteUnitIsFoundAgainUnderItsNewId) {
  for (const uint32_t serialAfter : {0u, 100999u}) {
    SCOPED_TRACE(serialAfter);
    unitIdOnPort_ = 5;
    sim::Bus bus = Example("da2-bus.bus");
    bus.remotes[0].idAfterRestart = 4;
    bus.remotes[0].serialAfterRestart = serialAfter;
    Connect(std::move(bus));
    Unit remote;
    ASSERT_TRUE(ReadRemoteUnit(3, remote));
    ASSERT_TRUE(ResetSystem(connected));

    ASSERT_TRUE(ReconnectToUnit(remote)) << Out();
    EXPECT_EQ(remote.Address, 4);
    EXPECT_EQ(remote.SerialNumber, serialAfter != 0 ? serialAfter : 100605u);
    EXPECT_EQ(remote.Mode, modeTolvenorSoftware);
    EXPECT_TRUE(Shows("Reconnecting to unit 3\r\n"));
    EXPECT_TRUE(Shows("-- found matching unit: 4\r\n")) << Out();
    EXPECT_EQ(Shows("\r\nWarning: serial number does not match!\r\n"), serialAfter != 0);
    Disconnect();
    console_.out.clear();
  }
}

// Two units of the same class and MCU type on the bus once one has a new ID: the run stops.
TEST_F(UnitSearchTest, TwoMatchingRemoteUnitsStopTheRun) {
  unitIdOnPort_ = 5;
  sim::Bus bus = Example("da2-bus.bus");
  sim::UnitConfig twin = bus.remotes[0];
  twin.modbusAddress = 12;
  twin.unitId = 12;
  twin.serialNumber = 100612;
  twin.manufacturingMain.clear();
  twin.manufacturingSecondary.clear();
  bus.remotes.push_back(twin);
  bus.remotes[0].idAfterRestart = 4;
  Connect(std::move(bus));
  Unit remote;
  ASSERT_TRUE(ReadRemoteUnit(3, remote));
  ASSERT_TRUE(ResetSystem(connected));

  EXPECT_EQ(FatalExitCode([&] { ReconnectToUnit(remote); }), 1);
  EXPECT_TRUE(
      Shows("Found more than one unit that matches the product type, unable to "
            "complete update"))
      << Out();
}

}  // namespace
