// Finding, identifying and interrogating a unit: the real program against the virtual unit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;
using e2e::WithoutLogFileLine;
using e2e::Contains;

// The program as the operator's runs against the virtual unit start it: with consent to
// the sample data it carries.
RunResult RunWithUnit(Sandbox& box, const std::vector<std::string>& args) {
  // The setting stays in the sandbox, so later runs from the same box carry it too, even when a
  // test calls this twice.
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  // The empty input is closed at once, so a prompt meets end of input instead of waiting for a
  // key. A program still running after 60 seconds is killed, and the exit code then stays -1.
  return box.Run(args, "", 60000);
}

// Reads the port number the program keeps between runs, from under the sandbox's own
// XDG_CONFIG_HOME. A missing file reads as "", so a comparison with "" means that no port was
// recorded.
std::string Registered(const Sandbox& box) {
  return ReadWholeFile(box.path("home/.config/Orvanex/Tolvenor/CommPort"));
}

// What -i prints for the TA1 transmitter with its two remote units (sim/examples/ta1-remotes.bus).
const char kTa1RemotesReport[] =
    "Firmcaster 6.11r04\r\n"
    "COM1 opened\r\n"
    "-- interrogating unit\r\n"
    "   Unit Type       : TA1 Transmitter\r\n"
    "   Card            : c648r6B2\r\n"
    "   Software        : v6.11r04\r\n"
    "   Product         : PX1234\r\n"
    "   Serial No       : 100234\r\n"
    "   Build time      : 2023-07-04 09:05:00\r\n"
    "   Build increment : 7\r\n"
    "   Information     : Silo 2 load cells\r\n"
    "   Modbus Address  : 5\r\n"
    "   Boot loader     : v3 r23\r\n"
    "   MCU Type        : LPC4078\r\n"
    "Tolvenor Unit(s) found: 7 12\r\n"
    "Tolvenor Unit: 7\r\n"
    "   Unit Type       : TA3 Transmitter\r\n"
    "   Card            : c659r3A1\r\n"
    "   Software        : v6.08r01\r\n"
    "   Product         : PX4400\r\n"
    "   Serial No       : 400321\r\n"
    "   Build time      : 2023-09-30 17:45:10\r\n"
    "   Build increment : 2\r\n"
    "   Information     : Discharge gate\r\n"
    "   Modbus Address  : 7\r\n"
    "   Boot loader     : v3 r21\r\n"
    "   MCU Type        : LPC4337\r\n"
    "Tolvenor Unit: 12\r\n"
    "   Unit Type       : RA1 Remote I/O Unit\r\n"
    "   Card            : c649r2-0\r\n"
    "   Software        : v6.11r04\r\n"
    "   Product         : PX3001\r\n"
    "   Serial No       : 300045\r\n"
    "   Build time      : 2024-01-20 12:30:00\r\n"
    "   Build increment : 9\r\n"
    "   Modbus Address  : 12\r\n"
    "   Boot loader     : v4 r23\r\n"
    "   MCU Type        : LPC1768\r\n";  // the console line ends at exit

// What -i prints for a unit and its bus, line for line, and what it asked of the unit: a
// unit in its software with remote units, one in its boot loader, a blank chip, an older
// H8S2145 display reported through its boot loader.
struct Transcript {
  const char* name;
  const char* bus;
  int exitCode;
  const char* console;  // without the LogFile line
  // Requests of one command to the unit on the port: at least min, at most max of them.
  struct Requests {
    uint8_t command;
    int min;
    int max;
  };
  std::vector<Requests> requests;
  const char* registered = nullptr;  // the port the run recorded; nullptr: not checked
  const char* logHolds = nullptr;    // a line of a log that ends cleanly; nullptr: not checked
};

void PrintTo(const Transcript& t, std::ostream* out) { *out << t.name; }

const Transcript kTranscripts[] = {
    {"TransmitterWithTwoRemoteUnitsIsReportedInFull", "ta1-remotes.bus", 0, kTa1RemotesReport,
     {}, "1",  // found by the scan of all ports
     ":    Unit Type       : RA1 Remote I/O Unit\r\n"},
    {"UnitInItsBootLoaderIsReportedFromTheBootLoader", "bootloader.bus", 0,
     "Firmcaster 6.11r04\r\n"
     "COM1 opened\r\n"
     "-- interrogating unit\r\n"
     "Tolvenor Unit: 1\r\n"
     "   Unit Type       : TA3 Transmitter\r\n"
     "   Card            : c659r3\r\n"
     "   Software        : v6.08r00\r\n"
     "   Boot loader     : v3 r21\r\n"
     "   MCU Type        : LPC4337\r\n",
     {{0x32, 1, 1}}},  // restarted into its software at the end
    {"BlankChipIsResetAndRefused", "blank.bus", 1,
     "Firmcaster 6.11r04\r\n"
     "COM1 opened\r\n"
     "-- LPC chip firmware found\r\n"
     "Fatal Error: Cannot update this unit (blank mcu)\r\n"
     "\r\n"
     "-- stopped\r\n",
     {}},
    {"OlderH8S2145DisplayIsReportedThroughItsBootLoader", "dx90.bus", 0,
     "Firmcaster 6.11r04\r\n"
     "COM1 opened\r\n"
     "-- interrogating unit\r\n"
     "Tolvenor Unit: 2\r\n"
     "   Unit Type       : DX90 Display\r\n"
     "   Card            : 611\r\n"
     "   Circuit code    : 3\r\n"
     "   Software        : v3.07\r\n"
     "   Product         : PX611\r\n"
     " r8\r\n"
     "   MCU Type        : H8S2145\r\n",
     // Into the boot loader and back: restarted, asked, reset.
     {{0x11, 1, 1}, {0x13, 1, 1000}, {0x32, 1, 1}}},
};

class InterrogationTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(InterrogationTranscript, ConsoleAndRequestsAreExactly) {
  const Transcript& t = GetParam();
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus(t.bus));
  START_UNIT(unit);
  const RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, t.exitCode) << r.out;
  EXPECT_EQ(WithoutLogFileLine(r.out), t.console);
  for (const Transcript::Requests& q : t.requests) {
    const int n = unit.CountRequests(q.command);
    EXPECT_GE(n, q.min) << "command " << int{q.command};
    EXPECT_LE(n, q.max) << "command " << int{q.command};
  }
  if (t.registered != nullptr) {
    EXPECT_EQ(Registered(box), t.registered);
  }
  if (t.logHolds != nullptr) {
    // The log has the same report and ends cleanly.
    std::vector<std::string> logs = box.LogFiles();
    ASSERT_EQ(logs.size(), 1u);
    std::string log = ReadWholeFile(logs[0]);
    EXPECT_TRUE(Contains(log, t.logHolds)) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\r\n\d{6}: \r\n$)"))) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(DiscoveryEndToEnd, InterrogationTranscript,
                         ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryEndToEnd, LineFaultsAreAbsorbedByRetries) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("ta1-remotes.bus");
  // In each entry the second value is the command hit and the third is how many times the fault
  // strikes. All counts here are small and finite, so repeated requests get through in the end.
  bus.unit.faults = {
      {sim::FaultKind::kDrop, 0x10, 2, 1.0, -1},       // ReadUnitInfo twice lost
      {sim::FaultKind::kCorrupt, 0x14, 1, 1.0, -1},    // a damaged ReadAdvancedInfo
      {sim::FaultKind::kJunk, 0x15, 1, 1.0, 5},        // junk before ReadExtendedInfo
      {sim::FaultKind::kWrongEcho, 0x17, 1, 1.0, -1},  // ListRemoteUnits answers wrongly
      {sim::FaultKind::kAfter, 0x1B, 1, 1.0, 3},       // GetModbusAddress heard at the 3rd try
  };
  // The remote units get faults of their own, so retries are also exercised for requests passed on
  // over the bus, not just for the unit on the port.
  bus.remotes[0].faults = {{sim::FaultKind::kDrop, 0x10, 1, 1.0, -1}};
  bus.remotes[1].faults = {{sim::FaultKind::kCorrupt, 0x16, 1, 1.0, 6}};
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The same text as in the fault-free run: a retry that succeeds must leave no trace on the
  // console and lose no field of the report.
  EXPECT_EQ(WithoutLogFileLine(r.out), kTa1RemotesReport);
}

// A unit that cannot list its bus ends the interrogation, as it ends a log extraction: its
// remote units are never left out silently.
TEST(DiscoveryEndToEnd, UnitThatCannotListItsBusEndsTheInterrogation) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("ta1-remotes.bus");
  // A count of -1 makes the fault permanent: every 0x17 request (ListRemoteUnits) is lost, so no
  // number of retries can help.
  bus.unit.faults = {{sim::FaultKind::kDrop, 0x17, -1, 1.0, -1}};
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unable to list the units on the bus")) << r.out;
  // The heading must be missing as well, so that a failed listing cannot be read as a bus without
  // remote units.
  EXPECT_FALSE(Contains(r.out, "Tolvenor Unit(s) found"));
}

TEST(DiscoveryEndToEnd, UnitIsFoundAtEachSpeedOfTheDefaultAddressSearch) {
  for (uint32_t rate : {19200u, 9600u, 115200u, 57600u, 38400u}) {
    SCOPED_TRACE(rate);
    // A new sandbox for each speed keeps the port recorded by one pass from changing how the next
    // pass searches.
    Sandbox box;
    sim::Bus bus = e2e::ExampleBus("ta1.bus");
    bus.unit.rate = rate;
    VirtualUnit unit(box, std::move(bus));
    START_UNIT(unit);
    // The search lines checked below are debug output, absent from the plain report, hence -d.
    RunResult r = RunWithUnit(box, {"-i", "-y", "-d"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Both lines are matched as one string, so the saved speed has to follow directly on the find.
    // For 57600 the text must end in "baud rate = 57600", which rules out a hit at another speed.
    EXPECT_TRUE(Contains(r.out, "-- found unit ($F0)\r\n-- saved connection baud rate = " +
                                    std::to_string(rate) + "\r\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "   Unit Type       : TA1 Transmitter\r\n"));
    EXPECT_TRUE(Contains(r.out, "   Modbus Address  : 5\r\n"));
  }
}

TEST(DiscoveryEndToEnd, GivenUnitIdIsCheckedFirst) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y", "-d", "-u5", "COM1"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "COM1 opened\r\nChecking Unit ID...\r\n")) << r.out;
  // One continuous match shows that the ping to address 5 succeeded at the first speed tried, with
  // nothing printed between the ping and the result.
  EXPECT_TRUE(Contains(r.out, "RPC: Ping address $05\r\nCOMPLETE\r\n-- saved connection baud "
                              "rate = 19200\r\n-- found unit ID = 05\r\n"));
  // With -d a normal search prints this line, so its absence shows that the given ID made the
  // search unnecessary.
  EXPECT_FALSE(Contains(r.out, "Searching for unit ID..."));
  EXPECT_TRUE(Contains(r.out, "   Serial No       : 100234\r\n"));
  EXPECT_EQ(Registered(box), "");  // a port given on the command line is not recorded
}

// A boot loader that answers the search but never ReadUnitInfo: the connection gives up
// after a few rounds instead of asking for a power cycle for ever.
TEST(DiscoveryEndToEnd, BootLoaderThatNeverAnswersReadUnitInfoEndsTheRun) {
  Sandbox box;
  sim::Bus bus = e2e::ExampleBus("bootloader.bus");
  // Only ReadUnitInfo (0x10) is lost for good. The boot loader still answers the search, so each
  // round gets as far as the "Found Unit" line before it fails.
  bus.unit.faults = {{sim::FaultKind::kDrop, 0x10, -1, 1.0, -1}};
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unable to connect to Tolvenor unit")) << r.out;
  const std::string found = "-- Found Unit (tolvenor boot loader)";
  size_t rounds = 0;
  // Counts the rounds by their "Found Unit" lines; searching on from one past the last hit keeps
  // the loop moving.
  for (size_t at = r.out.find(found); at != std::string::npos; at = r.out.find(found, at + 1)) {
    ++rounds;
  }
  // At least one round proves that the boot loader was found and that the run failed later, on
  // ReadUnitInfo. The upper limit proves that the program gives up.
  EXPECT_GE(rounds, 1u);
  EXPECT_LE(rounds, 3u);
}

// A production station programs a blank chip with the boot tool, looked for in the default
// installation folder when nothing names another.
TEST(DiscoveryEndToEnd, BlankChipOnAStationNeedsTheBootTool) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("blank.bus"));
  START_UNIT(unit);
  std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\n";
  const RunResult r = RunWithUnit(box, {ini});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Cannot find Loadsmith in /opt/Tolvenor/Current/bin\r\n"))
      << r.out;
}

TEST(DiscoveryEndToEnd, PortListSkipsAMissingPort) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"), 2);
  START_UNIT(unit);
  // Only com2 exists in the device folder. The list therefore tests three things at once: the
  // semicolon as separator, a missing port that is passed over, and a name in lower case.
  box.SetEnv("TOLVENORPORTLIST", "COM4;com2");
  RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "COM4 is not present on this computer\r\nCOM2 opened\r\n")) << r.out;
  // A port found through the list is not recorded; the scan of all ports is what writes the file.
  EXPECT_EQ(Registered(box), "");
}

TEST(DiscoveryEndToEnd, ScanRecordsThePortAndTheRecordedPortIsTriedFirst) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"), 3);
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Registered(box), "3");
  EXPECT_FALSE(Contains(r.out, "loaded from registry"));

  // Found again on the recorded port: the value is not written again.
  std::ofstream(box.path("home/.config/Orvanex/Tolvenor/CommPort"), std::ios::binary) << "03";
  // The program itself writes "3", so "03" works as a marker: it is still read as port 3, but a
  // rewrite would turn it back into "3" and fail the last check.
  r = RunWithUnit(box, {"-i", "-y", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Searching all ports\r\n-- programmer baud rate = 0\r\n"
                              "COM3 loaded from registry\r\nCOM3 opened\r\n"))
      << r.out;
  EXPECT_EQ(Registered(box), "03");
}

TEST(DiscoveryEndToEnd, BusyPortIsWaitedFor) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  // Another program holds the port until the run has waited for it a while (five dots).
  int holder = open(unit.simulator().SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  e2e::Process run = box.Start({"-i", "-y", "COM1"});
  const bool waited = run.WaitForOutput(".....", 30000);
  close(holder);
  RunResult r = run.Wait();
  ASSERT_TRUE(waited) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\.{5,}\r\nCOM1 opened\r\n)"))) << r.out;
  EXPECT_TRUE(Contains(r.out, "   Unit Type       : TA1 Transmitter\r\n"));
}

TEST(DiscoveryEndToEnd, UnsupportedCardEndsTheRun) {
  Sandbox box;
  // The text is a well-formed bus, so the unit is found and answers; the card number alone must
  // stop the run.
  VirtualUnit unit(box, e2e::BusFromText("[unit]\ncard = 645\nmcu = 4\nmodbus = 5\n"
                                         "software = 6.11r04\nboot_version = 3\n"));
  START_UNIT(unit);
  RunResult r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Unsupported Card Number: 645\r\n\r\n-- stopped"))
      << r.out;
}

TEST(DiscoveryEndToEnd, DebugTracesShowTheSearchAndAreAlwaysLogged) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  const std::vector<std::string> steps = {
      "-- this program carries sample firmware (not for real units)\r\n",
      "-- saved connection baud rate = 19200\r\n",
      "Searching environment ports\r\n",
      "Searching all ports\r\n",
      "COM1 opened\r\n",
      "Checking for LPC chip firmware (blank chip or started with boot button pressed)\r\n",
      "RPC: ReadBootLoaderVersion\r\n",
      "Searching for unit ID...\r\n",
      "Unit ID=F0\r\n",
      "-- found unit ($F0)\r\n",
      "RPC: GetModbusAddress\r\n",
      "COMPLETE: ModbusAddress=5 (05)\r\n",
      "Connecting to Tolvenor unit...\r\n",
      "RPC: ReadUnitInfo\r\n",
      "Card Number=648 TA1 Transmitter\r\n",
      "RPC: ReadExtendedInfo\r\n",
      "RPC: ReadAdvancedInfo\r\n",
      "-- interrogating unit\r\n",
      "RPC: ListRemoteUnits\r\n",
  };
  // Returns "" when all steps occur in order, otherwise a message naming the first one that does
  // not. Other output between the steps is allowed.
  auto inOrder = [&steps](const std::string& text) {
    size_t at = 0;
    for (const std::string& step : steps) {
      size_t found = text.find(step, at);
      if (found == std::string::npos) return "missing or out of order: " + step;
      // Moving past the whole match means that a later step cannot be satisfied by text before it
      // or inside it.
      at = found + step.size();
    }
    // Spelled out as a string because both returns of the lambda must have the same type; a bare
    // "" would not compile.
    return std::string();
  };

  RunResult r = RunWithUnit(box, {"-i", "-y", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(inOrder(r.out), "") << r.out;

  // Without -d the console shows none of it; the log has it all.
  r = RunWithUnit(box, {"-i", "-y"});
  EXPECT_FALSE(Contains(r.out, "Searching all ports"));
  EXPECT_FALSE(Contains(r.out, "RPC: "));
  std::vector<std::string> logs = box.LogFiles();
  // One log for each run. Their order in the folder is not defined, but both have to pass the same
  // check, so it does not matter.
  ASSERT_EQ(logs.size(), 2u);
  // Each log line starts with its time stamp.
  for (const std::string& file : logs) {
    // Strips the stamps and puts the line break back through $1: "\n123456: RPC: ReadUnitInfo"
    // becomes "\nRPC: ReadUnitInfo", the form the console shows.
    std::string log = std::regex_replace(ReadWholeFile(file), std::regex(R"((^|\n)\d{6}: )"), "$1");
    EXPECT_EQ(inOrder(log), "") << log;
  }
}

TEST(DiscoveryEndToEnd, ProductionStationWithoutProgrammingOnlyReports) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  std::string ini = box.path("station.ini");
  // Program=0 is the difference from the manufacturing case above: the station identifies the unit
  // and stops without an error.
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\r\nProgram=0\r\n";
  RunResult r = RunWithUnit(box, {"-i", ini});  // -i is ignored on a production station
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "-- interrogating unit"));
  // Matched across the line end, so the closing message must follow directly on the last line of
  // the unit's report.
  EXPECT_TRUE(Contains(r.out, "   MCU Type        : LPC4078\r\n-- nothing to do")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));
  // 0x17 is ListRemoteUnits. Counting it on the simulated line also catches a request whose result
  // was never printed.
  EXPECT_EQ(unit.CountRequests(0x17), 0);  // no remote units asked for
}

}  // namespace
