// The update of every unit on the bus (a plain run, no -i, -x or -f) by the real binary
// against the virtual unit: checked by what the units end up holding (software, update files
// waiting or applied, line speed), not by the console alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;

constexpr uint8_t kCreateFile = 0x29;
constexpr uint8_t kResetSystem = 0x18;

// Units of da2-bus.bus as the virtual unit numbers them.
constexpr int kDisplay = 0;      // the DA2 display on the port, Modbus address 5
constexpr int kTransmitter = 1;  // the TA1 transmitter, ID 3
constexpr int kRemoteIo = 2;     // the RA1 remote I/O unit, ID 9

RunResult RunWithUnit(Sandbox& box, const std::vector<std::string>& args,
                      const std::string& input = "") {
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  return box.Run(args, input, 110000);
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The state dump's line for the unit ("unit 1 software 6.11r04").
bool StateHas(VirtualUnit& unit, const std::string& line) {
  return Contains(unit.simulator().StateText(), line + "\n");
}

// Waits until every unit on the bus is back in its software after a restart.
void AwaitUnitsBack(VirtualUnit& unit) {
  if (!e2e::AwaitBusSettled(unit, 5000)) ADD_FAILURE() << "the units did not come back";
}

TEST(BusUpdateEndToEnd, EveryUnitIsUpdatedByUpdateFilesRestartedAndASecondRunSendsNothing) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-y"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Tolvenor Unit(s) found:\r\nAddress  Information\r\n"
                       "      3  Infeed scale\r\n      5  Packing line display\r\n"
                       "      9  Gate outputs\r\n\r\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Downloading software updates...\r\n"));
  for (const char* line : {"Tolvenor Unit: 3 updated\r\n\r\n", "Tolvenor Unit: 5 updated\r\n\r\n",
                           "Tolvenor Unit: 9 updated\r\n\r\n"}) {
    EXPECT_TRUE(Contains(r.out, line)) << line;
  }
  EXPECT_TRUE(Contains(r.out, "Success: all operations are complete\r\n"));
  EXPECT_EQ(unit.CountRequests(kResetSystem), 1);

  // ResetSystem restarted the bus: each unit applied its software update file.
  AwaitUnitsBack(unit);
  for (int u : {kDisplay, kTransmitter, kRemoteIo}) {
    const std::string n = "unit " + std::to_string(u);
    EXPECT_TRUE(StateHas(unit, n + " software 6.11r04")) << unit.simulator().StateText();
    EXPECT_TRUE(StateHas(unit, n + " software_runs yes"));
    EXPECT_TRUE(StateHas(unit, n + " update_file 1:259 applied"));
    EXPECT_TRUE(StateHas(unit, n + " update_file 193:0 applied"));
    EXPECT_TRUE(unit.simulator().Status(static_cast<size_t>(u)).refusedUpdateFiles.empty());
  }
  // The display's packed resource file went as update file 260 and now stands where a
  // direct update writes it.
  EXPECT_TRUE(StateHas(unit, "unit 0 update_file 1:260 applied"));
  EXPECT_TRUE(unit.simulator().File(kDisplay, 177, 0).has_value());

  // A second run finds every unit at 6.11r04 and sends nothing.
  const int filesBefore = unit.CountRequests(kCreateFile, kDisplay) +
                          unit.CountRequests(kCreateFile, kTransmitter) +
                          unit.CountRequests(kCreateFile, kRemoteIo);
  const std::string stateBefore = unit.simulator().StateText();
  RunResult again = RunWithUnit(box, {"-y", "-d"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(Occurrences(again.out, "-- tolvenor software is already the correct version"), 3)
      << again.out;
  EXPECT_EQ(unit.CountRequests(kCreateFile, kDisplay) +
                unit.CountRequests(kCreateFile, kTransmitter) +
                unit.CountRequests(kCreateFile, kRemoteIo),
            filesBefore);
  EXPECT_TRUE(Contains(again.out, "Success: all operations are complete\r\n"));
  AwaitUnitsBack(unit);
  EXPECT_EQ(unit.simulator().StateText(), stateBefore);
}

TEST(BusUpdateEndToEnd, NoToTheRestartLeavesTheUpdateFilesWaitingAndTheLineAtItsRate) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {}, "yn\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Do you wish to update the software in these Tolvenor units? (y/n)"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Do you wish to restart the units when the download is finished \r\nand "
                       "apply the software update immediately? (y/n)"));
  EXPECT_TRUE(Contains(r.out,
                       "Software update will be applied the next time Tolvenor is restarted\r\n"
                       "Success: all operations are complete\r\n"));
  EXPECT_EQ(unit.CountRequests(kResetSystem), 0);
  // The units still run the old software, their update files waiting; the display listens
  // at the rate the run found it at.
  EXPECT_EQ(unit.simulator().Status(kDisplay).listening.baud, 19200u);
  for (int u : {kDisplay, kTransmitter, kRemoteIo}) {
    const std::string n = "unit " + std::to_string(u);
    EXPECT_FALSE(StateHas(unit, n + " software 6.11r04")) << unit.simulator().StateText();
    EXPECT_TRUE(unit.simulator().File(static_cast<size_t>(u), 1, 259).has_value()) << n;
    EXPECT_TRUE(unit.simulator().File(static_cast<size_t>(u), 193, 0).has_value()) << n;
    EXPECT_TRUE(unit.simulator().Status(static_cast<size_t>(u)).updateFiles.empty()) << n;
  }
}

TEST(BusUpdateEndToEnd, NoToTheFirstQuestionEndsWithExitCode1AndTheLineAtItsRate) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {}, "n\r\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "      9  Gate outputs\r\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Downloading software updates..."));
  EXPECT_EQ(unit.simulator().Status(kDisplay).listening.baud, 19200u);
  for (int u : {kDisplay, kTransmitter, kRemoteIo}) {
    EXPECT_EQ(unit.CountRequests(kCreateFile, u), 0);
  }
}

// A remote unit with software 5.99 and one with boot loader release 13 cannot take update
// files: they are told to connect directly and get nothing; the display is updated.
TEST(BusUpdateEndToEnd, UnitsThatCannotTakeUpdateFilesAreRefusedAndTheOthersUpdated) {
  sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
  bus.remotes[0].softwareVersion = 599;   // ID 3
  bus.remotes[1].bootLoaderRelease = 13;  // ID 9
  Sandbox box;
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-y"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Tolvenor Unit 3 must be running version 6.00 or later of the Tolvenor "
                       "software for remote update.\r\n\r\nIMPORTANT: Please connect the serial "
                       "port to the COM1 RS232 port on the unit and run Firmcaster again to "
                       "update unit 3\r\n\r\nUnable to update Tolvenor Unit: 3\r\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Tolvenor Unit 9 must have boot loader release 14 or later for remote "
                       "update.\r\n\r\nIMPORTANT: Please connect the serial port to the COM1 "
                       "RS232 port on the unit and run Firmcaster again to update unit 9\r\n\r\n"
                       "Unable to update Tolvenor Unit: 9\r\n"));
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 5 updated\r\n"));
  EXPECT_TRUE(Contains(r.out, "Complete: some units could not be updated\r\n"));
  EXPECT_EQ(unit.CountRequests(kCreateFile, kTransmitter), 0);
  EXPECT_EQ(unit.CountRequests(kCreateFile, kRemoteIo), 0);
  AwaitUnitsBack(unit);
  EXPECT_TRUE(StateHas(unit, "unit 0 software 6.11r04")) << unit.simulator().StateText();
  EXPECT_TRUE(StateHas(unit, "unit 1 software 5.99r02"));
  EXPECT_TRUE(StateHas(unit, "unit 2 software 6.05r03"));
}

// Faults on the bus: a unit that stops answering in the middle of its files, and a unit whose
// replies are often lost. The first fails alone and the run goes on; the lost replies are
// absorbed by retries. A second run completes the job.
TEST(BusUpdateEndToEnd, AUnitThatStopsAnsweringFailsAloneAndASecondRunCompletes) {
  sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
  // The transmitter goes silent for 40 s at the first block of its first file, which it has
  // just opened.
  bus.remotes[0].faults.push_back({sim::FaultKind::kSilence, sim::kOtherCommand, 1, 1.0, 40000});
  // The remote I/O unit loses a reply now and then.
  bus.remotes[1].faults.push_back({sim::FaultKind::kDrop, sim::kAnyCommand, -1, 0.05, -1});
  Sandbox box;
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-y"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_TRUE(Contains(r.out, "Unable to update Tolvenor Unit: 3\r\n\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 5 updated\r\n"));
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 9 updated\r\n"));
  EXPECT_TRUE(Contains(r.out, "Complete: some units could not be updated\r\n"));
  AwaitUnitsBack(unit);
  EXPECT_TRUE(StateHas(unit, "unit 0 software 6.11r04")) << unit.simulator().StateText();
  EXPECT_TRUE(StateHas(unit, "unit 2 software 6.11r04"));
  // The transmitter took no update file that could have been applied.
  EXPECT_TRUE(StateHas(unit, "unit 1 software 6.05r02"));

  unit.simulator().SetFaults(kTransmitter, {});
  unit.simulator().SetFaults(kRemoteIo, {});
  RunResult again = RunWithUnit(box, {"-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Success: all operations are complete\r\n")) << again.out;
  AwaitUnitsBack(unit);
  EXPECT_TRUE(StateHas(unit, "unit 1 software 6.11r04")) << unit.simulator().StateText();
  EXPECT_TRUE(StateHas(unit, "unit 1 update_file 1:259 applied"));
}

// Ctrl-C in the middle of the display's files: the run stops with the port and log closed,
// the bus still at the programming speed; the next run finds the display there and completes
// the update of every unit.
TEST(BusUpdateEndToEnd, AnInterruptedBusUpdateIsCompletedByTheNextRun) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  e2e::Process p = box.Start({"-y"});
  p.CloseInput();
  ASSERT_TRUE(p.WaitForOutput("   Information     : Packing line display")) << p.Output();
  ASSERT_TRUE(p.WaitForOutput("Updating Tolvenor file 13324 bytes")) << p.Output();
  p.Signal(SIGINT);
  RunResult stopped = p.Wait(20000);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
  EXPECT_TRUE(Contains(stopped.out, "-- stopped")) << stopped.out;
  EXPECT_EQ(unit.CountRequests(kResetSystem), 0);
  EXPECT_TRUE(StateHas(unit, "unit 0 software 6.05r01"));

  RunResult again = RunWithUnit(box, {"-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Success: all operations are complete\r\n")) << again.out;
  AwaitUnitsBack(unit);
  for (int u : {kDisplay, kTransmitter, kRemoteIo}) {
    EXPECT_TRUE(StateHas(unit, "unit " + std::to_string(u) + " software 6.11r04"))
        << unit.simulator().StateText();
  }
  EXPECT_TRUE(unit.simulator().Status(kDisplay).refusedUpdateFiles.empty());
}

// A test jig on the port is not listed, but the units on its bus are.
TEST(BusUpdateEndToEnd, ATestJigOnThePortIsLeftOutButItsBusIsUpdated) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("jig-proxy.bus"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-y", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "-- JA1 at address 2 ignored\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Address  Information\r\n"));
  EXPECT_TRUE(Contains(r.out, "     60  Jig control display\r\n"));
  EXPECT_FALSE(Contains(r.out, "  Station 3 test jig\r\n"));
  EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 60 updated\r\n"));
  EXPECT_FALSE(Contains(r.out, "Tolvenor Unit: 2 updated"));
  EXPECT_EQ(unit.CountRequests(kCreateFile, 0), 0);  // nothing for the jig
  AwaitUnitsBack(unit);
  EXPECT_TRUE(StateHas(unit, "unit 1 software 6.11r04")) << unit.simulator().StateText();
}

}  // namespace
