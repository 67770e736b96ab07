// Another unit answering on the line, by the real binary against the virtual unit: a second
// unit at a unit's address (two well-framed replies to one request) or a reply from an
// address other than the one asked. Judged by what the units hold afterwards: the unit the
// replies came for is left as it was, the run does not say Success, and a run on a sound
// line then completes the job.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;

constexpr uint8_t kGotoBootLoader = 0x11;
constexpr uint8_t kCreateFile = 0x29;

// The RA1 remote I/O unit of da2-bus.bus (ID 9) as the virtual unit numbers it; the DA2
// display on the port (Modbus address 5) is unit 0, the TA1 transmitter (ID 3) unit 1.
constexpr int kRemoteIo = 2;

RunResult RunWithUnit(Sandbox& box, VirtualUnit& unit, const std::vector<std::string>& args) {
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  unit.simulator().ClearRequests();
  return box.Run(args, "", 110000);
}

bool StateHas(VirtualUnit& unit, const std::string& line) {
  return Contains(unit.simulator().StateText(), line + "\n");
}

std::string LastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t at = text.find_last_of('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A second unit answers at the remote I/O unit's ID: its update stops with a message naming
// the address, the other units are updated, and the run ends without Success. Nothing was
// sent to the address, so no unit there took software meant for another.
TEST(WireFaultsEndToEnd, TwoUnitsAtOneAddressOnTheBusAreReportedAndSentNothing) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  unit.simulator().SetFaults(kRemoteIo, {{sim::FaultKind::kTwin, sim::kAnyCommand, -1, 1.0, -1}});
  RunResult r = RunWithUnit(box, unit, {"-y"});
  EXPECT_TRUE(Contains(r.out, "Two units answer at address 9\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Unable to update Tolvenor Unit: 9\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 3 updated\r\n"));
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 5 updated\r\n"));
  EXPECT_FALSE(Contains(r.out, "Success")) << r.out;
  EXPECT_EQ(LastLine(r.out), "Complete: some units could not be updated") << r.out;
  EXPECT_NE(r.exit_code, 1) << r.out;
  EXPECT_NE(r.exit_code, 2) << r.out;
  EXPECT_EQ(unit.CountRequests(kCreateFile, kRemoteIo), 0);

  e2e::AwaitBusSettled(unit);
  EXPECT_TRUE(StateHas(unit, "unit 2 software 6.05r03")) << unit.simulator().StateText();
  EXPECT_FALSE(StateHas(unit, "unit 2 update_file 1:259 applied"));
  EXPECT_TRUE(StateHas(unit, "unit 1 software 6.11r04"));
  EXPECT_TRUE(StateHas(unit, "unit 0 software 6.11r04"));

  // The second unit gone, the next run brings the remote I/O unit up to date.
  unit.simulator().SetFaults(kRemoteIo, {});
  RunResult again = RunWithUnit(box, unit, {"-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LastLine(again.out), "Success: all operations are complete") << again.out;
  e2e::AwaitBusSettled(unit);
  EXPECT_TRUE(StateHas(unit, "unit 2 software 6.11r04")) << unit.simulator().StateText();
  EXPECT_TRUE(StateHas(unit, "unit 2 update_file 1:259 applied"));
}

// The transmitter given the remote I/O unit's ID: both answer at 9 and both would take what
// is sent there. The update of 9 stops before anything is sent: the transmitter does not end
// up holding the remote I/O unit's software, nor the remote I/O unit the transmitter's.
TEST(WireFaultsEndToEnd, ATransmitterAtTheRemoteIoUnitsAddressIsNotGivenItsSoftware) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
  bus.remotes[0].modbusAddress = 9;  // the TA1 transmitter, ID 3 until now
  bus.remotes[1].sharedId = true;    // the RA1 remote I/O unit at 9
  VirtualUnit unit(box, bus);
  START_UNIT(unit);
  const std::string transmitterFlash = e2e::StateItem(unit, "flash", 1);
  const std::string remoteIoFlash = e2e::StateItem(unit, "flash", kRemoteIo);
  RunResult r = RunWithUnit(box, unit, {"-y"});
  EXPECT_TRUE(Contains(r.out, "Two units answer at address 9\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Unable to update Tolvenor Unit: 9\r\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Success")) << r.out;
  EXPECT_EQ(LastLine(r.out), "Complete: some units could not be updated") << r.out;
  EXPECT_EQ(unit.CountRequests(kCreateFile, 1), 0);
  EXPECT_EQ(unit.CountRequests(kCreateFile, kRemoteIo), 0);

  e2e::AwaitBusSettled(unit);
  EXPECT_TRUE(StateHas(unit, "unit 1 software 6.05r02")) << unit.simulator().StateText();
  EXPECT_TRUE(StateHas(unit, "unit 2 software 6.05r03"));
  EXPECT_EQ(e2e::StateItem(unit, "flash", 1), transmitterFlash);
  EXPECT_EQ(e2e::StateItem(unit, "flash", kRemoteIo), remoteIoFlash);
  EXPECT_FALSE(Contains(unit.simulator().StateText(), "unit 1 update_file"));
  EXPECT_FALSE(Contains(unit.simulator().StateText(), "unit 2 update_file"));
  EXPECT_TRUE(StateHas(unit, "unit 0 software 6.11r04"));
}

// The unit on the port, updated directly: two replies to its requests, or one reply from
// another address, end the run with a fatal error naming the address (exit code 2 and the
// message stored without a line end in the parameter file) before the unit is taken into
// its boot loader; its flash is as it was.
TEST(WireFaultsEndToEnd, AnotherUnitAnsweringForTheUnitOnThePortEndsADirectUpdateUntouched) {
  const struct {
    const char* what;
    sim::FaultRule rule;
    const char* message;
  } cases[] = {
      {"two units", {sim::FaultKind::kTwin, sim::kAnyCommand, -1, 1.0, -1},
       "Two units answer at address 5"},
      {"another address", {sim::FaultKind::kOtherAddress, 0x10, 1, 1.0, 12},
       "A reply to address 5 came from address 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
    START_UNIT(unit);
    const std::string before = unit.simulator().StateText();
    unit.simulator().SetFaults(0, {c.rule});
    const std::string ini = box.path("station.ini");
    std::ofstream(ini, std::ios::binary) << "Station=7\r\n";
    RunResult r = RunWithUnit(box, unit, {"-f", "-y", ini});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("Fatal Error: ") + c.message)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Success")) << r.out;
    EXPECT_EQ(e2e::ReadWholeFile(ini), std::string("Station=7\r\nMessage=") + c.message + "\r\n");
    EXPECT_EQ(unit.CountRequests(kGotoBootLoader), 0);
    EXPECT_EQ(unit.CountRequests(kCreateFile), 0);
    EXPECT_EQ(unit.simulator().StateText(), before);

    unit.simulator().SetFaults(0, {});
    RunResult again = RunWithUnit(box, unit, {"-f", "-y"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(Contains(again.out, "Success")) << again.out;
    EXPECT_TRUE(StateHas(unit, "unit 0 software 6.11r04")) << unit.simulator().StateText();
  }
}

}  // namespace
