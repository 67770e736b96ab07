#include "units/Discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using fatal_testing::FatalExitCode;
using ::testing::HasSubstr;
using units_testing::Bytes;
using units_testing::Framed;
using units_testing::Head;

using units_testing::Heard;
using units_testing::VirtualUnits;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Copies the pings in the order they were heard, so a test can check the sequence of addresses and
// speeds. Traffic after the call is not in the result.
std::vector<Heard> Pings(const VirtualUnits& s) {
  std::vector<Heard> found;
  for (const Heard& h : s.heard) {
    if (h.IsPing()) found.push_back(h);
  }
  return found;
}
// Filters by command number in the order heard, so back() is the latest request and size() counts
// the repeats as well.
std::vector<Heard> Rpcs(const VirtualUnits& s, uint8_t command) {
  std::vector<Heard> found;
  for (const Heard& h : s.heard) {
    if (h.IsRpc(command)) found.push_back(h);
  }
  return found;
}

// A fault rule of the virtual unit for one command, without end or `times` times.
sim::FaultRule On(sim::FaultKind kind, int command, int times = -1) {
  return sim::FaultRule{kind, command, times, 1.0, -1};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    RunSettings = RunSettingsRecord{};
    // Debug output carries the trace lines, such as "RPC: ..." and the environment variables, that
    // many tests look for. Tests that compare the whole console text switch it off again.
    RunSettings.DebugOn = true;
    RunSettings.YesToPrompts = true;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    RunLog = RunLogState{};
    CommErrorReporter = nullptr;
    ErrorReportCounter = 0;
    ports.Install();
    ResetLinkState();
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    // mkdtemp replaces the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/firmcaster-discovery-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    // The registered port is kept below this folder. Pointing it at the temporary directory keeps
    // the tests from reading or changing the settings of the person running them.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // Values inherited from the shell would steer the search to other ports or speeds.
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override {
    ResetLinkState();
    fake::FakePorts::Uninstall();
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    // The console and the clock are members of the fixture and are destroyed after this method, so
    // the platform layer must not keep pointers to them.
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
    for (const char* name : kVariables) unsetenv(name);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }

  // Cleared both before and after each test. A further variable used by a test belongs in this
  // list, or its value leaks into the tests that follow.
  static constexpr const char* kVariables[] = {"TOLVENORLOCKDIR", "TOLVENORBAUDRATE",
                                               "TOLVENORPORTLIST", "TOLVENORPORT"};

  // A unit on the port: the virtual unit, its software at 19200 and its boot loader at
  // 9600, both without parity. The bytes of every write are heard, frames or not.
  VirtualUnits& AddUnit(int port) {
    // A second call for the same port returns the same station, with its mode, speeds and heard
    // writes from before, except for what is set again below. Loops that reuse a port have to
    // reset what they check.
    VirtualUnits& station = stations[port];
    station.strictFrames = false;
    station.unit.bootRate = 9600;
    station.Attach(ports.Add(port));
    return station;
  }
  // A port on which nothing answers.
  void AddSilentPort(int port) { ports.Add(port); }

  // Opens the port the way the search leaves it (19200, no parity).
  // A fresh unit on a port of its own, started in the mode at the speed (its boot loader's
  // and its programmer's).
  VirtualUnits& FreshUnit(int port, sim::UnitMode mode, uint32_t bootRate) {
    RunPort.Reset();
    VirtualUnits& station = AddUnit(port);
    station.unit.mode = mode;
    station.unit.bootRate = bootRate;
    return station;
  }

  // Opens the port the way the search leaves it (19200, no parity).
  void OpenAt(int port) {
    RunSettings.PortNumber = static_cast<int16_t>(port);
    // A failed assertion leaves this helper alone; the calling test still runs on.
    ASSERT_TRUE(OpenPort());
    // The saved speed is the one a given unit ID is pinged at, so it has to be set before
    // CheckUnitId is called.
    SaveConnectionBaudRate();
  }

  std::string Out() const { return quillsub_testing::ConsoleShown(console); }
  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }
  // The line state describes text that has just been thrown away, so both are reset together.
  void ClearOut() {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
  }

  std::string SettingFile() const { return dir + "/Orvanex/Tolvenor/CommPort"; }
  // A missing file reads as an empty string, which is how tests check that no port was recorded.
  std::string Registered() const {
    std::ifstream in(SettingFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The value is stored as given, without a line end. The stream is a temporary, so the file is
  // closed and complete when the statement ends.
  void Register(const std::string& value) const {
    fs::create_directories(dir + "/Orvanex/Tolvenor");
    std::ofstream(SettingFile(), std::ios::binary) << value;
  }

  // After a fatal end inside the test: the port the fatal report closed and the link
  // state it left behind back to the start of a run.
  void AfterFatalEnd() {
    ResetLinkState();
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
  }

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  // Keyed by COM port number. A map keeps the references handed out by AddUnit valid while further
  // units are added.
  std::map<int, VirtualUnits> stations;
  std::string dir;
};

// --- The port search ------------------------------------------------------------------------

TEST_F(DiscoveryTest, PortListEntriesAreTriedInOrder) {
  RunSettings.DebugOn = false;  // only the information lines: one per port tried
  struct Case {
    const char* list;
    const char* single;
    std::vector<int> tried;
  } cases[] = {
      {"COM3;com5", "", {3, 5}},
      // The comma ends an entry; the blank after it is a separator of its own.
      {"COM3, 4;com5", "", {3, 4, 4, 5}},
      {"3,,4", "", {3}},        // the empty entry reads as 0 and ends the list
      {"COM", "", {}},          // "COM" alone is not stripped and reads as 0
      {"", "com7", {7}},        // the single port when there is no list
      {"2", "7", {2}},          // the list wins
  };
  // No port is plugged in, so each entry tried leaves one "not present" line, and comparing the
  // whole output checks the order, the repeats and the point where the list ends.
  for (const Case& c : cases) {
    ClearOut();
    // An empty string in the table means that the variable is not set at all, rather than set to
    // nothing.
    if (*c.list) setenv("TOLVENORPORTLIST", c.list, 1); else unsetenv("TOLVENORPORTLIST");
    if (*c.single) setenv("TOLVENORPORT", c.single, 1); else unsetenv("TOLVENORPORT");
    Unit unit;
    EXPECT_FALSE(SearchEnvironmentPorts(unit)) << c.list;
    std::string expected;
    for (int port : c.tried) {
      expected += "COM" + std::to_string(port) + " is not present on this computer\r\n";
    }
    EXPECT_EQ(Out(), expected) << c.list << " / " << c.single;
  }
}

// Neither variable set: the list line is still traced, empty.
TEST_F(DiscoveryTest, EmptyPortListIsTraced) {
  Unit unit;
  EXPECT_FALSE(SearchEnvironmentPorts(unit));
  EXPECT_TRUE(Shows("Searching environment ports\r\n   TOLVENORPORTLIST: \r\n")) << Out();
}

// Numbers beyond the COM ports are shown as given and skipped, never cut to 16 bits.
TEST_F(DiscoveryTest, ListedPortNumbersOutOfRangeAreNotPresent) {
  RunSettings.DebugOn = false;
  AddUnit(8);
  // Cut to 16 bits, 70000 would become 4464 and the message would name the wrong port. The unit on
  // COM8 shows that the search carries on after both numbers.
  setenv("TOLVENORPORTLIST", "99999;COM70000;8", 1);
  Unit unit;
  ASSERT_TRUE(SearchEnvironmentPorts(unit));
  EXPECT_EQ(RunSettings.PortNumber, 8);
  EXPECT_EQ(Out(),
            "COM99999 is not present on this computer\r\n"
            "COM70000 is not present on this computer\r\n"
            "COM8 opened\r\n");
}

TEST_F(DiscoveryTest, ListedPortsReportFailuresAndTheUnitIsFoundOnALaterOne) {
  // Each port before the last fails in its own way: COM2 opens but is silent, COM3 is busy, COM4
  // refuses the settings, and COM6 has a unit but cannot be opened. None of these may end the
  // search before COM8.
  AddSilentPort(2);
  ports.Add(3);
  ports.SetBusy(3, -1);
  ports.Add(4);
  ports.SetOpenError(4, platform::kErrorInvalidParameter, -1);
  AddUnit(6);
  ports.SetOpenError(6, 31, -1);
  AddUnit(8);
  setenv("TOLVENORPORTLIST", "2 3 4 6 8", 1);
  Unit unit;
  ASSERT_TRUE(SearchEnvironmentPorts(unit));
  EXPECT_EQ(RunSettings.PortNumber, 8);
  EXPECT_TRUE(RunPort.IsOpen());
  EXPECT_TRUE(Shows("COM2 opened\r\n"));
  EXPECT_TRUE(Shows("COM3 is being used by another application\r\n"));
  EXPECT_TRUE(Shows("COM4 does not support requested baud rate\r\n"));
  EXPECT_TRUE(Shows("COM6 ERROR: Error: A device attached to the system is not functioning.\r\n"))
      << Out();
  EXPECT_TRUE(Shows("COM8 opened\r\n"));
}

TEST_F(DiscoveryTest, UnitOnAListedPortEndsTheSearchWithThePortOpen) {
  AddSilentPort(2);
  // An address that differs from the default shows that unit.Address and the unit ID were read
  // from this very unit.
  AddUnit(6).unit.modbusAddress = 9;
  AddUnit(8);
  setenv("TOLVENORPORT", "2;6;8", 1);
  Unit unit;
  ASSERT_TRUE(SearchEnvironmentPorts(unit));
  EXPECT_TRUE(RunPort.IsOpen());
  EXPECT_EQ(RunSettings.PortNumber, 6);
  EXPECT_EQ(unit.Mode, modeTolvenorSoftware);
  EXPECT_EQ(unit.Address, 9);
  EXPECT_EQ(RunSettings.UnitId, 9);
  // The search stopped at COM6, so the unit on COM8 was not sent a single byte.
  EXPECT_TRUE(stations[8].heard.empty());
  EXPECT_TRUE(Shows("   TOLVENORPORT    : 2;6;8\r\n"));
  EXPECT_EQ(Registered(), "");  // only the scan of all ports records the port
}

TEST_F(DiscoveryTest, ScanRecordsThePortWhereTheUnitWasFound) {
  Register("4");
  AddSilentPort(4);  // registered, but nothing answers there any more
  AddSilentPort(2);
  AddUnit(6);
  Unit unit;
  ASSERT_TRUE(SearchAllPorts(unit));
  EXPECT_EQ(RunSettings.PortNumber, 6);
  EXPECT_EQ(Registered(), "6");
  const std::string out = Out();
  // Tried first, skipped in the scan.
  EXPECT_EQ(out.find("COM4 opened"), out.rfind("COM4 opened"));
  // A text that is not found gives npos, the largest position. If COM4 were never opened, this
  // line would fail, so the equality above cannot pass on two misses.
  EXPECT_LT(out.find("COM4 loaded from registry\r\nCOM4 opened"), out.find("COM2 opened"));
}

TEST_F(DiscoveryTest, UnitOnTheRegisteredPortLeavesTheValueAsItIs) {
  Register("06");  // a rewrite would store "6"
  AddUnit(2);
  AddUnit(6);
  Unit unit;
  ASSERT_TRUE(SearchAllPorts(unit));
  EXPECT_EQ(RunSettings.PortNumber, 6);
  EXPECT_EQ(Registered(), "06");
  // COM2 has a unit as well and a lower number. Its silence shows that the registered port is
  // tried before the scan starts.
  EXPECT_TRUE(stations[2].heard.empty());
}

TEST_F(DiscoveryTest, ScanReportsOnlyPortsThatExistButCannotBeUsed) {
  RunSettings.DebugOn = false;
  ports.SetBusy(5, -1);
  ports.Add(5);
  ports.Add(7);
  ports.SetOpenError(7, platform::kErrorInvalidParameter, -1);
  ports.Add(8);
  ports.SetOpenError(8, 31, -1);
  const uint32_t start = clock.TickCount();
  Unit unit;
  EXPECT_FALSE(SearchAllPorts(unit));
  // The busy port is retried for about ten seconds before it is passed over.
  EXPECT_GE(clock.TickCount() - start, 9900u);
  // A hundred dots over about ten seconds comes to one for every 100 ms of waiting. COM8 fails
  // with error 31 and is passed over without a line, whereas a port named in the environment
  // reports that same error.
  EXPECT_EQ(Out(), std::string(100, '.') + "\r\n" +
                       "COM5 is being used by another application\r\n"
                       "COM7 does not support requested baud rate\r\n");
  EXPECT_EQ(Registered(), "");
}

TEST_F(DiscoveryTest, NothingFoundAsksForThePort) {
  RunSettings.YesToPrompts = false;
  console = platform::ScriptedConsole("120\r");
  AddUnit(120);  // beyond the ports the search tries
  Unit unit;
  FindUnit(unit);
  EXPECT_TRUE(
      Shows("-- cannot find a Tolvenor unit\r\nPlease enter COM port number (1,2,3...): 120\r\n"))
      << Out();
  EXPECT_TRUE(Shows("-- COM120 entered by user\r\nCOM120 opened\r\n"));
  EXPECT_EQ(unit.Mode, modeTolvenorSoftware);
  EXPECT_TRUE(RunPort.IsOpen());
}

TEST_F(DiscoveryTest, EndOfInputAtThePortPromptIsAPortThatIsNotPresent) {
  RunSettings.YesToPrompts = false;
  Unit unit;
  FindUnit(unit);  // the scripted console reads Enter: no number
  EXPECT_EQ(RunSettings.PortNumber, 0);
  EXPECT_TRUE(Shows("COM0 is not present on this computer\r\n"));
  EXPECT_FALSE(RunPort.IsOpen());
  EXPECT_EQ(unit.Mode, modeUnknown);
  // Nothing can answer on a closed port: the connection fails at once.
  const uint32_t start = clock.TickCount();
  EXPECT_FALSE(ConnectToUnit(unit));
  EXPECT_EQ(clock.TickCount(), start);
}

// An unattended run (-y, or a production station) has no one to type a port number.
TEST_F(DiscoveryTest, NothingFoundOnAnUnattendedRunEndsWithoutThePrompt) {
  for (bool manufacturing : {false, true}) {
    SCOPED_TRACE(manufacturing);
    AfterFatalEnd();
    ClearOut();
    RunSettings.PortNumber = 0;
    RunSettings.YesToPrompts = !manufacturing;
    RunSettings.ManufacturingMode = manufacturing;
    console = platform::ScriptedConsole("120\r");
    AddUnit(120);
    Unit unit;
    EXPECT_EQ(FatalExitCode([&] { FindUnit(unit); }), 1);
    EXPECT_THAT(Out(), HasSubstr("-- cannot find a Tolvenor unit\r\n"
                                 "Fatal Error: Unable to connect to Tolvenor unit\r\n"));
    EXPECT_FALSE(Shows("Please enter COM port number"));
    EXPECT_FALSE(Shows("COM120"));
  }
}

TEST_F(DiscoveryTest, AGivenPortThatCannotBeUsedEndsTheRun) {
  // The third message has no blank after "ERROR:", while the environment search prints "ERROR:
  // Error:" for the same error. The two texts are checked separately and are not interchangeable.
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {platform::kErrorAccessDenied, "Fatal Error: COM3 is being used by another application"},
      {platform::kErrorInvalidParameter, "Fatal Error: COM3 does not support requested baud rate"},
      {31, "Fatal Error: COM3 ERROR:Error: A device attached to the system is not functioning."},
  };
  ports.Add(3);
  for (const Case& c : cases) {
    // Every round ends in a fatal error, which leaves the link state changed, so it is put back
    // before the next one.
    AfterFatalEnd();
    ClearOut();
    RunSettings.PortNumber = 3;
    ports.SetOpenError(3, c.code, -1);
    Unit unit;
    // The fatal end is caught inside the test and returned as an exit code, so the console text
    // can still be checked afterwards.
    EXPECT_EQ(FatalExitCode([&] { FindUnit(unit); }), 1) << c.message;
    EXPECT_THAT(Out(), HasSubstr(std::string(c.message) + "\r\n"));
  }
}

TEST_F(DiscoveryTest, EnvironmentSpeedAndLockFolderAreTakenOver) {
  setenv("TOLVENORBAUDRATE", "57600", 1);
  setenv("TOLVENORLOCKDIR", dir.c_str(), 1);
  VirtualUnits& station = AddUnit(3);
  station.unit.rate = 57600;
  RunSettings.PortNumber = 3;
  Unit unit;
  FindUnit(unit);
  EXPECT_TRUE(Shows("   TOLVENORLOCKDIR : " + dir + "\r\n"));
  EXPECT_TRUE(Shows("   TOLVENORBAUDRATE: 57600\r\n"));
  EXPECT_TRUE(RunSettings.BaudRateGiven);
  EXPECT_EQ(RunSettings.ProgrammingBaudRate, 115200);
  // The lock file carries the port number and is still there after FindUnit returns, while the
  // port is open.
  EXPECT_TRUE(fs::exists(dir + "/lockTolvenorCommPort3"));
  // Found by the ping at the given speed, before the default-address search.
  EXPECT_TRUE(Shows("RPC: Ping address $F0 at specified baud rate\r\nCOMPLETE\r\n"));
  EXPECT_EQ(unit.Mode, modeTolvenorSoftware);
  EXPECT_EQ(SavedConnectionBaudRate(), 57600);

  // A speed on the command line wins over the environment.
  ClosePort();
  // The environment still holds 57600. Fresh settings with a given speed stand for a new run with
  // the speed on its command line.
  RunSettings = RunSettingsRecord{};
  RunSettings.BaudRateGiven = true;
  RunSettings.InitialBaudRate = 38400;
  RunSettings.PortNumber = 3;
  ClearOut();
  FindUnit(unit);
  EXPECT_FALSE(Shows("TOLVENORBAUDRATE"));
  // Taking the speed from the environment had set this to 115200. Zero shows that none of that
  // handling ran.
  EXPECT_EQ(RunSettings.ProgrammingBaudRate, 0);
}

TEST_F(DiscoveryTest, DuplexCommsNeedOverlappedWritesAndCts) {
  for (bool overlapped : {false, true}) {
    for (bool cts : {false, true}) {
      RunLink.SetDuplexComms(false);
      RunPort.Reset();
      AddUnit(3);
      ports.Line(3).cts = cts;
      RunSettings.PortNumber = 3;
      RunSettings.OverlappedWrites = overlapped;
      Unit unit;
      FindUnit(unit);
      EXPECT_EQ(LinkCarrier().Windowed(), overlapped && cts) << overlapped << cts;
    }
  }
}

// --- Identifying what answers ---------------------------------------------------------------

TEST_F(DiscoveryTest, SilentPortGoesThroughEverySearchStepAndIsGivenUp) {
  AddUnit(1).answering = false;
  OpenAt(1);
  Unit unit;
  EXPECT_FALSE(CheckUnitId(unit));
  EXPECT_EQ(unit.Mode, modeUnknown);
  EXPECT_EQ(RunLink.BootAddress, 1);
  const VirtualUnits& s = stations[1];
  // The serial programming probe at 115200, the boot loader at 9600 and 115200, then the
  // default address at each speed twice.
  ASSERT_FALSE(s.heard.empty());
  EXPECT_EQ(s.heard[0].bytes, Bytes{'?'});
  EXPECT_EQ(s.heard[0].rate, 115200);
  // Then the boot loader at the software's speeds, a flash programmer left running at 115200
  // and at each programming rate, and last the boot loader at each programming rate.
  std::vector<int32_t> rates;
  for (const Heard& h : Rpcs(s, 0x12)) rates.push_back(h.rate);
  EXPECT_EQ(rates, (std::vector<int32_t>{9600, 115200, 19200, 57600, 38400, 128000, 230400,
                                         460800, 921600}));
  rates.clear();
  for (const Heard& h : Pings(s)) {
    EXPECT_EQ(h.bytes[0], 0xF0);
    EXPECT_FALSE(h.parity);
    rates.push_back(h.rate);
  }
  EXPECT_EQ(rates, (std::vector<int32_t>{19200, 9600, 115200, 57600, 38400, 19200, 9600, 115200,
                                         57600, 38400}));
  rates.clear();
  for (const Heard& h : Rpcs(s, 0x31)) {
    EXPECT_EQ(h.bytes[0], 1);
    rates.push_back(h.rate);
  }
  EXPECT_EQ(rates, (std::vector<int32_t>{115200, 128000, 230400, 460800, 921600}));
  // The later probes come after everything the search asked before.
  EXPECT_LT(Out().find("-- unable to find unit\r\n"), Out().find("RPC: GetProgrammerVersion"));
  EXPECT_TRUE(Shows("Searching for unit ID...\r\nUnit ID=F0\r\n"));
  EXPECT_FALSE(Shows("Restarting the unit's flash programmer"));
}

// A boot loader that kept its software's speed, was left at a programming rate by a stopped
// run, or listens at the speed given for the run, is found once the usual search has found
// nothing.
TEST_F(DiscoveryTest, BootLoaderAtTheSoftwareSpeedsOrTheGivenSpeedIsFound) {
  const struct {
    uint32_t bootRate;
    bool given;
    bool afterProgrammer;  // asked only once no flash programmer answered
  } cases[] = {{19200, false, false}, {57600, false, false}, {38400, false, false},
               {921600, false, true}, {4800, true, false}};
  int port = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootRate);
    VirtualUnits& s = FreshUnit(++port, sim::UnitMode::kBootLoader, c.bootRate);
    RunSettings.BaudRateGiven = c.given;
    RunSettings.InitialBaudRate = c.given ? static_cast<int32_t>(c.bootRate) : 19200;
    OpenAt(port);
    ClearOut();
    Unit unit;
    ASSERT_TRUE(CheckUnitId(unit));
    EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
    EXPECT_EQ(unit.Address, 1);
    EXPECT_EQ(SavedConnectionBaudRate(), static_cast<int32_t>(c.bootRate));
    EXPECT_EQ(Rpcs(s, 0x31).size(), c.afterProgrammer ? 5u : 0u);
    // Its update then goes on at that speed, without a restart or a power cycle.
    ASSERT_TRUE(ConnectToUnit(unit));
    ASSERT_TRUE(InitialiseForUpdate(unit));
    EXPECT_TRUE(Rpcs(s, 0x11).empty());
    EXPECT_EQ(Rpcs(s, 0x13).back().rate, static_cast<int32_t>(c.bootRate));
    EXPECT_FALSE(Shows("power off and on"));
  }
}

// A stopped run left the flash programmer running in RAM at 115200 or at its programming
// rate: it is found, told to restart the unit, and the unit is found again in its software,
// or in its boot loader when the stop left its software damaged.
TEST_F(DiscoveryTest, FlashProgrammerLeftRunningIsRestartedAndTheUnitFoundAgain) {
  const struct {
    uint32_t rate;
    bool softwareDamaged;
    uint8_t found;
  } cases[] = {
      {115200, false, modeTolvenorSoftware},
      {921600, false, modeTolvenorSoftware},
      {115200, true, modeTolvenorBootLoader},
  };
  int port = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    VirtualUnits& s = FreshUnit(++port, sim::UnitMode::kProgrammer, c.rate);
    if (c.softwareDamaged) s.unit.bootFlags |= 0x01;
    OpenAt(port);
    ClearOut();
    Unit unit;
    ASSERT_TRUE(CheckUnitId(unit));
    EXPECT_EQ(unit.Mode, c.found);
    EXPECT_TRUE(Shows("Restarting the unit's flash programmer left by an earlier run\r\n"));
    EXPECT_TRUE(Shows(" at " + std::to_string(c.rate) + " baud\r\n"));
    const std::vector<Heard> resets = Rpcs(s, 0x32);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].rate, static_cast<int32_t>(c.rate));
    EXPECT_EQ(s.Direct().Mode(), c.softwareDamaged ? sim::UnitMode::kBootLoader
                                                   : sim::UnitMode::kSoftware);
  }
}

// The search finds the unit at each speed of the default-address search, in its software or
// in its boot loader at either of its speeds, and keeps the speed it was found at.
struct Found {
  const char* name;
  sim::UnitMode mode;
  int32_t rate;  // the software's speed, or the boot loader's
  int expectedMode;
  uint8_t address;  // where it was found: its unit ID, a boot loader at its own address
  const char* shown;
};

void PrintTo(const Found& f, std::ostream* out) { *out << f.name; }

const Found kFound[] = {
    {"Software19200", sim::UnitMode::kSoftware, 19200, modeTolvenorSoftware, 7,
     "-- found unit ($F0)\r\n"},
    {"Software9600", sim::UnitMode::kSoftware, 9600, modeTolvenorSoftware, 7,
     "-- found unit ($F0)\r\n"},
    {"Software115200", sim::UnitMode::kSoftware, 115200, modeTolvenorSoftware, 7,
     "-- found unit ($F0)\r\n"},
    {"Software57600", sim::UnitMode::kSoftware, 57600, modeTolvenorSoftware, 7,
     "-- found unit ($F0)\r\n"},
    {"Software38400", sim::UnitMode::kSoftware, 38400, modeTolvenorSoftware, 7,
     "-- found unit ($F0)\r\n"},
    {"BootLoader9600", sim::UnitMode::kBootLoader, 9600, modeTolvenorBootLoader, 1,
     "-- found unit (tolvenor boot loader)\r\n"},
    {"BootLoader115200", sim::UnitMode::kBootLoader, 115200, modeTolvenorBootLoader, 1,
     "-- found unit (tolvenor boot loader)\r\n"},
};

class DiscoveryProbe : public DiscoveryTest, public ::testing::WithParamInterface<Found> {};

TEST_P(DiscoveryProbe, UnitIsFoundAndItsSpeedKept) {
  const Found& f = GetParam();
  VirtualUnits& s = AddUnit(1);
  s.unit.mode = f.mode;
  s.unit.unitId = 7;
  s.unit.modbusAddress = 7;
  if (f.mode == sim::UnitMode::kSoftware) {
    s.unit.rate = f.rate;
  } else {
    s.unit.bootRate = f.rate;
  }
  OpenAt(1);
  ClearOut();
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  EXPECT_EQ(unit.Mode, f.expectedMode);
  EXPECT_EQ(unit.Address, f.address);
  EXPECT_EQ(RunSettings.UnitId, f.address);
  EXPECT_EQ(SavedConnectionBaudRate(), f.rate);
  if (f.mode == sim::UnitMode::kSoftware) {
    EXPECT_EQ(RunSettings.InitialBaudRate, f.rate);
  }
  EXPECT_TRUE(Shows(f.shown)) << Out();
}

INSTANTIATE_TEST_SUITE_P(Speeds, DiscoveryProbe, ::testing::ValuesIn(kFound),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, UnitWithoutModbusAddressStaysAtTheDefaultAddress) {
  // 0x1B asks for the Modbus address. Its reply is dropped every time, so repeating the request
  // does not help and $F0 has to remain in use.
  AddUnit(1).unit.faults = {On(sim::FaultKind::kDrop, 0x1B)};
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  EXPECT_EQ(unit.Address, 0xF0);
  EXPECT_EQ(RunSettings.UnitId, 0xF0);
}

TEST_F(DiscoveryTest, GivenUnitIdIsCheckedBeforeTheSearch) {
  VirtualUnits& s = AddUnit(1);
  s.unit.unitId = 12;
  RunSettings.UnitIdGiven = true;
  RunSettings.UnitId = 12;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  EXPECT_TRUE(Shows("Checking Unit ID...\r\nRPC: ReadBootLoaderVersion\r\n"));
  EXPECT_TRUE(Shows("RPC: Ping address $0C\r\nCOMPLETE\r\n"));
  EXPECT_TRUE(Shows("-- found unit ID = 0C\r\n"));
  EXPECT_EQ(unit.Address, 12);
  EXPECT_EQ(unit.Mode, modeTolvenorSoftware);
  // The single ping went to address 12, shown in hexadecimal as $0C.
  EXPECT_EQ(Pings(s).size(), 1u);  // no default-address search
}

TEST_F(DiscoveryTest, GivenUnitIdThatDoesNotAnswerAlternatesSpeedsThenProbes) {
  // The unit has another ID than the one asked for, so all four passes of the ID check fail before
  // the general search finds it at $F0.
  AddUnit(1).unit.unitId = 5;
  RunSettings.UnitIdGiven = true;
  RunSettings.UnitId = 12;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));  // found in the end at $F0
  const VirtualUnits& s = stations[1];
  std::vector<int32_t> bootRates;
  std::vector<int32_t> idPings;
  size_t probe = 0;
  for (size_t i = 0; i < s.heard.size(); ++i) {
    const Heard& h = s.heard[i];
    // Just the first four are kept, because the general search that follows sends boot loader
    // requests of its own.
    if (h.IsRpc(0x12) && bootRates.size() < 4) bootRates.push_back(h.rate);
    if (h.IsPing() && h.bytes[0] == 12) idPings.push_back(h.rate);
    // Zero stands for not seen yet. That works because the ID check begins with a boot loader
    // request, so the probe cannot be the first write.
    if (h.bytes == Bytes{'?'} && probe == 0) probe = i;
  }
  EXPECT_EQ(bootRates, (std::vector<int32_t>{9600, 115200, 9600, 115200}));
  EXPECT_EQ(idPings, (std::vector<int32_t>(4, 19200)));  // always at the saved speed
  EXPECT_GT(probe, 0u);
  EXPECT_TRUE(s.heard[probe - 1].IsPing());  // the probe follows the fourth pass
}

TEST_F(DiscoveryTest, BlankChipAnswersTheSerialProgrammingHandshake) {
  VirtualUnits& s = AddUnit(1);
  s.unit.mode = sim::UnitMode::kBlank;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  EXPECT_EQ(unit.Mode, modeLpcIsp);
  EXPECT_EQ(SavedConnectionBaudRate(), 115200);
  EXPECT_TRUE(Shows("-- LPC chip firmware found\r\n-- synchronization succeeded\r\n"));
  // Two writes are the whole exchange: the "?" and the echoed "Synchronized". Once the chip has
  // confirmed, neither a boot loader request nor a ping is sent.
  ASSERT_EQ(s.heard.size(), 2u);
  EXPECT_EQ(s.heard[1].bytes, ToBytes("Synchronized\r\n"));
  EXPECT_EQ(ErrorReportCounter, 0);

  // A chip that does not complete the handshake is not taken for one: the search goes on.
  RunPort.Reset();
  // Hand-written: a chip that echoes the synchronisation but never says OK.
  ports.Line(1).responder = [](fake::FakeLine& l, const Bytes& bytes) {
    // Silence at other speeds and with parity on means that the boot loader and default-address
    // steps find nothing either, so the check ends without a unit.
    if (l.settings.baud_rate != 115200 || l.settings.parity_on) return;
    if (bytes == ToBytes("?") || bytes == ToBytes("Synchronized\r\n")) {
      l.Push(ToBytes("Synchronized\r\n"));
    }
  };
  OpenAt(1);
  ClearOut();
  EXPECT_FALSE(CheckUnitId(unit));
  EXPECT_TRUE(Shows("-- synchronization failed\r\n"));
  EXPECT_TRUE(Shows("-- unable to find unit\r\n"));
  EXPECT_EQ(ErrorReportCounter, 0);
}

// A probe that cannot write or read ends the check with the system's text: a write error
// after "Error: ", a read error after "[ERROR]" with no "Error: " lead.
TEST_F(DiscoveryTest, ProbeThatCannotWriteOrReadEndsTheCheck) {
  struct Case {
    bool failWrites;
    const char* shown;
    const char* notShown;
  };
  for (const Case& c : {
           Case{true,
                "<ERROR> Error: The request could not be performed because of an I/O device "
                "error.\r\n",
                "Searching for unit ID"},
           Case{false, "[ERROR]The pipe has been ended.\r\n", "[ERROR]Error:"},
       }) {
    SCOPED_TRACE(c.shown);
    RunPort.Reset();
    stations.clear();
    ClearOut();
    AddUnit(1);
    OpenAt(1);
    ports.Line(1).fail_writes = c.failWrites;
    ports.Line(1).fail_reads = !c.failWrites;
    Unit unit;
    EXPECT_FALSE(CheckUnitId(unit));
    EXPECT_TRUE(Shows(c.shown)) << Out();
    EXPECT_FALSE(Shows(c.notShown)) << Out();
    EXPECT_EQ(ErrorReportCounter, 0);
  }
}

TEST_F(DiscoveryTest, KeysOtherThanEscDoNotDisturbTheSearch) {
  // 38400 is the last speed of a pass, so the search runs long enough to poll the keyboard before
  // it finds the unit.
  AddUnit(1).unit.rate = 38400;
  console.poll_keys = "ab";
  OpenAt(1);
  Unit unit;
  EXPECT_TRUE(CheckUnitId(unit));
  // Both keys were read and dropped, not left waiting for a later prompt.
  EXPECT_TRUE(console.poll_keys.empty());
}

TEST_F(DiscoveryTest, EscDuringTheDefaultAddressSearchAborts) {
  AddUnit(1).unit.rate = 38400;
  // The first key is ignored and the second is Esc, so the abort depends on which key it is and
  // not on a key being pressed.
  console.poll_keys = "x\x1b";
  OpenAt(1);
  Unit unit;
  EXPECT_EQ(FatalExitCode([&] { CheckUnitId(unit); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Aborted\r\n"));
  EXPECT_TRUE(console.poll_keys.empty());
}

// --- Connecting -----------------------------------------------------------------------------

TEST_F(DiscoveryTest, ConnectReadsTheUnitAndAllowsLongFramesFromVersion604) {
  // The two versions lie on either side of the limit: 603 must switch long frames off and 604 must
  // switch them on.
  for (int16_t version : {603, 604}) {
    RunPort.Reset();
    VirtualUnits& s = AddUnit(1);
    s.unit.softwareVersion = version;
    OpenAt(1);
    Unit unit;
    ASSERT_TRUE(CheckUnitId(unit));
    RunLink.LongFramesAllowed = version == 603;  // the opposite of what is expected
    ASSERT_TRUE(ConnectToUnit(unit));
    EXPECT_EQ(unit.CardNumber, 648);
    EXPECT_EQ(unit.SoftwareVersion, version);
    EXPECT_EQ(RunLink.LongFramesAllowed, version == 604);
    // Identification runs with the base timeout; a successful connection leaves the longer one in
    // force.
    EXPECT_EQ(RunSerialLink.ReplyTimeout, LongReplyTimeout);
  }
}

TEST_F(DiscoveryTest, ConnectToABootLoaderReadsItsRelease) {
  VirtualUnits& s = AddUnit(1);
  s.unit.mode = sim::UnitMode::kBootLoader;
  s.unit.bootLoaderRelease = 21;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  EXPECT_EQ(unit.BootLoaderRelease, 21);
  EXPECT_EQ(Rpcs(s, 0x13).size(), 1u);
  EXPECT_EQ(Rpcs(s, 0x13)[0].rate, 9600);
}

TEST_F(DiscoveryTest, UnitThatNoLongerAnswersIsAskedForAPowerCycle) {
  VirtualUnits& s = AddUnit(1);
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  // The unit drops off the line and comes back in its boot loader 20 seconds later.
  s.Direct().Restart(clock.TickCount(), 20000, sim::UnitMode::kBootLoader,
                     sim::LineSettings{9600, true, false});
  ClearOut();
  const uint32_t start = clock.TickCount();
  ASSERT_TRUE(ConnectToUnit(unit));
  // The unit cannot answer before 20 seconds have passed. Staying under 60 shows that it was
  // caught in the first minute, while 9600 was being tried, and not in the later wait at 115200.
  EXPECT_GE(clock.TickCount() - start, 20000u);
  EXPECT_LT(clock.TickCount() - start, 60000u);
  EXPECT_TRUE(Shows("Attempting to connect to boot loader, please turn the unit power off and on "
                    "now\r\n"));
  EXPECT_TRUE(Shows("\r\n-- Found Unit (tolvenor boot loader)\r\n"));
  EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
  EXPECT_EQ(unit.Address, 1);
  EXPECT_EQ(unit.CardNumber, 648);  // read from the boot loader after the power cycle
}

// A boot loader that answers the search but never ReadUnitInfo: the connection ends after a
// few rounds, or sooner once the rounds have taken longer than the power-cycle waits.
TEST_F(DiscoveryTest, BootLoaderThatNeverAnswersReadUnitInfoEndsTheConnection) {
  const struct {
    int32_t bootRate;
    size_t rounds;
  } cases[] = {
      {9600, 3},    // found at once, every round
      {115200, 3},  // found at once too: the wait listens first where it was heard
  };
  int port = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootRate);
    RunPort.Reset();
    VirtualUnits& s = AddUnit(++port);
    s.unit.mode = sim::UnitMode::kBootLoader;
    s.unit.bootRate = static_cast<uint32_t>(c.bootRate);
    s.unit.faults = {On(sim::FaultKind::kDrop, 0x10)};
    OpenAt(port);
    ClearOut();
    Unit unit;
    EXPECT_FALSE(ConnectToUnit(unit));
    size_t rounds = 0;
    const std::string found = "-- Found Unit (tolvenor boot loader)";
    for (size_t at = Out().find(found); at != std::string::npos; at = Out().find(found, at + 1)) {
      ++rounds;
    }
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_TRUE(Shows("-- unit does not answer ReadUnitInfo\r\n"));
  }
}

TEST_F(DiscoveryTest, PowerCycleWaitTriesBothSpeedsForAMinuteAndAHalf) {
  VirtualUnits& s = AddUnit(1);
  s.unit.mode = sim::UnitMode::kBootLoader;
  s.unit.bootRate = 115200;
  OpenAt(1);
  Unit unit;
  uint32_t start = clock.TickCount();
  ASSERT_TRUE(ConnectToBootLoader(unit));
  // The wait is split into 60 seconds at 9600 and 30 seconds at 115200. A boot loader at the
  // faster speed is therefore not heard until the first part is over.
  EXPECT_GE(clock.TickCount() - start, 60000u);  // the whole minute at 9600 first
  EXPECT_TRUE(Shows("Attempting to connect to boot loader at 115200 baud, please turn the unit "
                    "power off and on now\r\n"));
  EXPECT_EQ(SavedConnectionBaudRate(), 115200);

  // Neither wait listens at 57600, so both run to their end: 60 and 30 seconds make the 90 checked
  // below. The upper limit leaves ten seconds for requests that overrun.
  s.unit.bootRate = 57600;  // a boot loader that is never heard
  start = clock.TickCount();
  EXPECT_FALSE(ConnectToBootLoader(unit));
  EXPECT_GE(clock.TickCount() - start, 90000u);
  EXPECT_LT(clock.TickCount() - start, 100000u);
}

TEST_F(DiscoveryTest, EscDuringThePowerCycleWaitAborts) {
  AddUnit(1).answering = false;
  OpenAt(1);
  // Fifty blanks come before the Esc, so the wait has to keep polling and ignoring other keys
  // until it arrives.
  console.poll_keys = std::string(50, ' ') + "\x1b";
  Unit unit;
  // The record is filled in by hand as if a unit had been identified. ConnectToUnit gets no answer
  // from it and goes on to the power-cycle wait, where the keys are read.
  unit.Mode = modeTolvenorSoftware;
  unit.Address = 0x33;
  EXPECT_EQ(FatalExitCode([&] { ConnectToUnit(unit); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Aborted\r\n"));
  EXPECT_TRUE(console.poll_keys.empty());
}

// --- Into the boot loader -------------------------------------------------------------------

TEST_F(DiscoveryTest, InitialiseForUpdateRestartsTheUnitIntoItsBootLoader) {
  VirtualUnits& s = AddUnit(1);
  // These two values are held by the simulated unit and must turn up in the record after the
  // restart.
  s.unit.bootLoaderRelease = 21;
  s.unit.bufferSize = 2048;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  ClearOut();
  ASSERT_TRUE(InitialiseForUpdate(unit));
  EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
  EXPECT_EQ(unit.BootLoaderRelease, 21);
  EXPECT_EQ(unit.BufferSize, 2048);
  // The software was moved to 9600 first; its boot loader answers there.
  ASSERT_EQ(Rpcs(s, 0x30).size(), 1u);
  // 0x11 is the restart request. It goes out at 9600 because the speed change, 0x30, came before
  // it, and the boot loader then answers at that same speed.
  EXPECT_EQ(Rpcs(s, 0x11).back().rate, 9600);
  EXPECT_EQ(Rpcs(s, 0x13).back().rate, 9600);
  EXPECT_TRUE(Shows("InitialiseForUpdate: Rebooting unit\r\n"));
  EXPECT_TRUE(Shows("RPC: GotoBootLoader\r\nCOMPLETE\r\n"));
  EXPECT_TRUE(Shows("RPC: ReadBootLoaderRelease\r\n"));
  EXPECT_FALSE(Shows("power off and on"));
}

TEST_F(DiscoveryTest, BootLoaderAtTheFastSpeedIsIdentifiedInTheSecondPass) {
  VirtualUnits& s = AddUnit(1);
  s.unit.bootRate = 115200;
  // The first request is answered but the unit does not restart.
  s.unit.faults = {On(sim::FaultKind::kIgnore, 0x11, 1)};
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  ASSERT_TRUE(InitialiseForUpdate(unit));
  // One request was ignored and the next one worked, so the second pass has to send the restart
  // again and not merely look for the boot loader.
  EXPECT_EQ(Rpcs(s, 0x11).size(), 2u);
  ASSERT_FALSE(Rpcs(s, 0x13).empty());
  EXPECT_EQ(Rpcs(s, 0x13).back().rate, 115200);
  EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
  EXPECT_FALSE(Shows("power off and on"));
}

TEST_F(DiscoveryTest, BootLoaderFoundByTheCheckAfterARestartNeedsNoPowerCycle) {
  VirtualUnits& s = AddUnit(1);
  s.unit.softwareVersion = 590;  // no speed change before the restart
  s.unit.bootRate = 115200;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  ClearOut();
  ASSERT_TRUE(InitialiseForUpdate(unit));
  EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
  // One restart request is enough: the check that follows it tries both boot loader speeds and
  // finds the unit at 115200, so no further pass is needed.
  EXPECT_EQ(Rpcs(s, 0x11).size(), 1u);
  EXPECT_FALSE(Shows("power off and on"));
  EXPECT_EQ(Rpcs(s, 0x13).back().rate, 115200);
}

TEST_F(DiscoveryTest, UnitIgnoringTheRestartIsBroughtInByAPowerCycle) {
  VirtualUnits& s = AddUnit(1);
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  // The rule is given to the running unit after it has connected, so identification and connection
  // are not affected by it.
  s.Direct().Faults().SetRules({On(sim::FaultKind::kIgnore, 0x11)});  // never restarts
  const uint32_t start = clock.TickCount();
  // After the four passes the operator is asked; nobody cycles the power here.
  EXPECT_FALSE(InitialiseForUpdate(unit));
  // The 90 seconds are the full power-cycle wait, 60 at 9600 and 30 at 115200, which starts when
  // the four restart requests have had no effect.
  EXPECT_GE(clock.TickCount() - start, 90000u);
  EXPECT_EQ(Rpcs(s, 0x11).size(), 4u);
  EXPECT_TRUE(Shows("please turn the unit power off and on now"));
}

// A unit found in its boot loader is where its update needs it: no restart request, no power
// cycle, its release and buffer size read at the speed it answered.
TEST_F(DiscoveryTest, InitialiseForUpdateTakesAUnitFoundInItsBootLoaderAsItIs) {
  VirtualUnits& s = AddUnit(1);
  s.unit.mode = sim::UnitMode::kBootLoader;
  s.unit.bootRate = 115200;
  s.unit.bootLoaderRelease = 21;
  s.unit.bufferSize = 2048;
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  ClearOut();
  const uint32_t start = clock.TickCount();
  ASSERT_TRUE(InitialiseForUpdate(unit));
  EXPECT_LT(clock.TickCount() - start, 1000u);
  EXPECT_EQ(unit.Mode, modeTolvenorBootLoader);
  EXPECT_EQ(unit.BootLoaderRelease, 21);
  EXPECT_EQ(unit.BufferSize, 2048);
  EXPECT_TRUE(Rpcs(s, 0x11).empty());
  EXPECT_EQ(Rpcs(s, 0x13).back().rate, 115200);
  EXPECT_FALSE(Shows("power off and on"));

  // One that has gone quiet since is brought in by the power cycle, listening first where it
  // was heard.
  s.answering = false;
  ClearOut();
  EXPECT_FALSE(InitialiseForUpdate(unit));
  const std::string out = Out();
  EXPECT_LT(out.find("at 115200 baud, please turn the unit power off and on now"),
            out.find("Attempting to connect to boot loader, please turn"));
}

TEST_F(DiscoveryTest, HardwareHandshakingIsSwitchedOffBeforeTheRestart) {
  AddUnit(1);
  OpenAt(1);
  Unit unit;
  ASSERT_TRUE(CheckUnitId(unit));
  ASSERT_TRUE(ConnectToUnit(unit));
  RunSerialLink.HardwareHandshaking = true;
  // Setting the flag does not touch the port by itself; ChangeBaudRate applies it. The check on
  // the next line makes sure that flow control is really on, or finding it off at the end would
  // prove nothing.
  ASSERT_TRUE(ChangeBaudRate());
  ASSERT_TRUE(ports.Line(1).settings.cts_flow);
  ASSERT_TRUE(InitialiseForUpdate(unit));
  EXPECT_FALSE(RunSerialLink.HardwareHandshaking);
  EXPECT_FALSE(ports.Line(1).settings.cts_flow);
  EXPECT_TRUE(Shows("-- hardware handshaking disabled\r\n"));
}

}  // namespace

}  // namespace firmcaster
