// The production station: the real program with a parameter file (Firmforge=1, Program=1)
// against the virtual unit, and the stand-in boot tool (sim/boot-tool) where a blank chip or a
// pre-production board needs it. Judged by what the unit holds afterwards (software, boot
// loader, its manufacturing record and the serial number it reports), by the exit code and by
// what the parameter file carries back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Flash.h"
#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::Hex;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::McuWrites;
using e2e::StateItem;
using e2e::VirtualUnit;

// The record manufacturing hands over for a serial number.
std::vector<uint8_t> Record(uint32_t serial) {
  return sim::MakeManufacturingRecord(serial, 1234, {'s', 't', 'a', 't', 'i', 'o', 'n'});
}

// The value of a key in the parameter file as the program left it.
std::string FileValue(const std::string& path, const std::string& key) {
  std::istringstream lines(ReadWholeFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

class StationEndToEnd : public ::testing::Test {
 protected:
  StationEndToEnd() {
    box.SetEnv("TOLVENORSAMPLEDATA", "1");
    box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
    box.SetEnv("TEMP", box.path("tmp"));
    box.SetEnv("LOADSMITH_STANDIN_LOG", box.path("loadsmith.log"));
    std::filesystem::create_directories(box.path("locks"));
    std::filesystem::create_directories(box.path("tmp"));
  }

  // A station's parameter file; a key given "" is left out.
  std::string Station(std::map<std::string, std::string> values, const std::string& name = "station.ini") {
    std::map<std::string, std::string> all = {
        {"Firmforge", "1"},
        {"Program", "1"},
        {"BasicProductCode", "51"},
        {"SerialNo", "100777"},
        {"ManufacturingFields", Hex(Record(100777))},
        {"LoadsmithEXE", LOADSMITH_STANDIN_BIN},
    };
    for (const auto& [key, value] : values) all[key] = value;
    e2e::WriteParameterFile(box.path(name), all);
    return box.path(name);
  }

  RunResult Run(VirtualUnit& unit, const std::vector<std::string>& args,
                const std::string& input = "") {
    unit.simulator().ClearRequests();
    return box.Run(args, input, 110000);
  }

  // A fatal end of a station's run: exit code 2, the message on the console and in the file.
  void ExpectStationFailure(const RunResult& r, const std::string& ini, const std::string& message) {
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: " + message + "\r\n")) << r.out;
    EXPECT_EQ(FileValue(ini, "Message"), message);
  }

  void ExpectUpdated(VirtualUnit& unit, uint32_t serial) {
    EXPECT_EQ(StateItem(unit, "mode"), "software");
    EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
    EXPECT_EQ(StateItem(unit, "software_runs"), "yes");
    EXPECT_EQ(StateItem(unit, "boot_release"), "23");
    EXPECT_EQ(StateItem(unit, "serial"), std::to_string(serial));
    EXPECT_EQ(StateItem(unit, "manufacturing main"), Hex(Record(serial)));
    EXPECT_EQ(StateItem(unit, "manufacturing secondary"), Hex(Record(serial)));
  }

  std::vector<std::string> BootToolRuns() {
    std::vector<std::string> runs;
    std::istringstream lines(ReadWholeFile(box.path("loadsmith.log")));
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    return runs;
  }

  Sandbox box;
};

// --- A unit on the port ---------------------------------------------------------------------

// A TA1 with another serial number: the one-key question (asked with -y too) decides; yes
// serialises the unit with the new software, boot loader and record, and a second run finds
// nothing to do; no leaves it as it was (exit code 1).
TEST_F(StationEndToEnd, NewSerialNumberIsWrittenOnlyWhenTheOperatorAgrees) {
  for (const bool withY : {false, true}) {
    SCOPED_TRACE(withY ? "-y" : "no -y");
    VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
    START_UNIT(unit);
    const std::string ini = Station({});
    std::vector<std::string> args = {ini, "COM1"};
    if (withY) args.push_back("-y");

    const std::string before = unit.simulator().StateText();
    RunResult no = Run(unit, args, "n");
    EXPECT_EQ(no.exit_code, 1) << no.out;
    EXPECT_TRUE(Contains(no.out, "The unit already has serial number 100605, are you sure it "
                                 "should be replaced? (y/n)"))
        << no.out;
    EXPECT_EQ(unit.simulator().StateText(), before);
    EXPECT_EQ(McuWrites(unit), 0);

    RunResult yes = Run(unit, args, "y");
    EXPECT_EQ(yes.exit_code, 0) << yes.out;
    EXPECT_TRUE(Contains(yes.out, "-- manufacturing fields will be updated")) << yes.out;
    EXPECT_TRUE(Contains(yes.out, "restarting unit...")) << yes.out;
    EXPECT_TRUE(Contains(yes.out, "Success: all operations are complete\r\n")) << yes.out;
    ExpectUpdated(unit, 100777);
    EXPECT_EQ(FileValue(ini, "Message"), "");
    const std::string after = unit.simulator().StateText();

    RunResult again = Run(unit, args);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_FALSE(Contains(again.out, "are you sure")) << again.out;
    EXPECT_TRUE(Contains(again.out, "-- tolvenor software is already the correct version"));
    EXPECT_EQ(McuWrites(unit), 0);
    EXPECT_EQ(unit.simulator().StateText(), after);
  }
}

// With the unit's own serial number the record is written when the unit's Check says it
// differs, and with -w; not when Check says it is the same.
TEST_F(StationEndToEnd, RecordWrittenWhenCheckSaysDifferentOrWithW) {
  const struct {
    const char* checkResult;  // the unit's answer to Check (0 same, 1 different)
    bool writeAlways;
    bool written;
  } cases[] = {{"0", false, false}, {"1", false, true}, {"0", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("check ") + c.checkResult + (c.writeAlways ? " -w" : ""));
    std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
    text = std::regex_replace(text, std::regex("manufacturing = record 100605 1234 \"Silo 4 load cells\""),
                              "manufacturing = hex " + Hex(Record(100605)) + "\ncheck_result = " + c.checkResult);
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    // The unit's record is the one handed over; Check's answer is what is tested.
    std::vector<std::string> args = {
        Station({{"SerialNo", "100605"}, {"ManufacturingFields", Hex(Record(100605))}}), "COM1",
        "-d"};
    if (c.writeAlways) args.push_back("-w");
    RunResult r = Run(unit, args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Contains(r.out, "-- manufacturing fields will be updated"), c.written) << r.out;
    EXPECT_EQ(unit.CountRequests(0x52) > 0, c.written);
    // The boot loader goes with the record.
    EXPECT_EQ(Contains(r.out, "-- tolvenor boot loader will be updated"), c.written) << r.out;
    EXPECT_EQ(StateItem(unit, "manufacturing main"), Hex(Record(100605)));
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
  }
}

// Product codes the connected TA1 (LPC4078) is or is not, and the parameter-file values that
// end the run before the update.
TEST_F(StationEndToEnd, ProductCodesAndParameterFileValues) {
  const struct {
    std::map<std::string, std::string> values;
    const char* message;  // nullptr: the unit is updated
  } cases[] = {
      {{{"BasicProductCode", "47"}}, nullptr},  // any transmitter
      {{{"BasicProductCode", "52"}}, "Cannot find an RA1 I/O Unit"},
      {{{"BasicProductCode", "53"}}, "Cannot find an DA1 Display"},
      {{{"BasicProductCode", "50"}}, "Unknown Basic Product code"},
      {{{"SerialNo", ""}}, "Missing SerialNo"},
      {{{"SerialNo", "0"}}, "Missing SerialNo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "code 47");
    VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
    START_UNIT(unit);
    const std::string ini = Station(c.values);
    RunResult r = Run(unit, {ini, "COM1", "-d"}, "y");
    if (c.message == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      ExpectUpdated(unit, 100777);
      continue;
    }
    ExpectStationFailure(r, ini, c.message);
    EXPECT_EQ(McuWrites(unit), 0);
    EXPECT_EQ(StateItem(unit, "software"), "6.05r02");
  }
}

// The record's key is checked before anything is sent to a unit.
TEST_F(StationEndToEnd, BadManufacturingFieldsEndTheRunBeforeTheUnitHearsAnything) {
  const std::string good = Hex(Record(100777));
  const struct {
    std::string value;
    const char* message;
  } cases[] = {
      {"", "Missing ManufacturingFields"},
      {good.substr(0, 78), "ManufacturingFields must be 80 hexadecimal digits (the 40-byte "
                           "manufacturing-fields record)"},
      {good + "00", "ManufacturingFields must be 80 hexadecimal digits (the 40-byte "
                    "manufacturing-fields record)"},
      {good.substr(0, 79) + "G", "ManufacturingFields must be 80 hexadecimal digits (the "
                                 "40-byte manufacturing-fields record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
    START_UNIT(unit);
    const std::string ini = Station({{"ManufacturingFields", c.value}});
    RunResult r = Run(unit, {ini, "COM1"});
    ExpectStationFailure(r, ini, c.message);
    EXPECT_TRUE(unit.simulator().Requests().empty());
  }
}

// --- Units beyond the port -------------------------------------------------------------------

// The RA1 behind the TA1 is the target of code 52: updated by update files, restarted and
// found again; a code that no unit on the bus matches ends the run with its message.
TEST_F(StationEndToEnd, TargetAmongTheRemoteUnits) {
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-remotes.bus");
  const size_t ra1 = text.find("name = RA1 remote I/O");
  ASSERT_NE(ra1, std::string::npos);
  std::string remote = text.substr(ra1);
  remote = std::regex_replace(remote, std::regex("software = 6.11r04"),
                              "software = 6.05r02\ngiven_software = 6.11r04\nflags = 0x01");
  remote = std::regex_replace(remote, std::regex("build_increment = 9"), "build_increment = 1");
  text = text.substr(0, ra1) + remote + "restart_ms = 300\n";
  const struct {
    const char* code;
    const char* message;  // nullptr: the RA1 is updated
  } cases[] = {{"52", nullptr}, {"56", "Cannot find an DA2/PA2 Display"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    const std::string ini = Station({{"BasicProductCode", c.code}});
    RunResult r = Run(unit, {ini, "COM1", "-d"}, "y");
    if (c.message != nullptr) {
      ExpectStationFailure(r, ini, c.message);
      EXPECT_EQ(StateItem(unit, "software", 2), "6.05r02");
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "-- found matching remote unit: 12")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Sending manufacturing fields update to unit...")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Reconnecting to unit 12")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
    EXPECT_EQ(StateItem(unit, "software", 2), "6.11r04");
    EXPECT_EQ(StateItem(unit, "serial", 2), "100777");
    EXPECT_EQ(StateItem(unit, "manufacturing main", 2), Hex(Record(100777)));
    EXPECT_EQ(StateItem(unit, "software", 0), "6.11r04");  // the TA1 is left as it was
    EXPECT_EQ(StateItem(unit, "serial", 0), "100234");
  }
}

// The TA1 behind the test jig's proxy is the target of code 51: programmed through the jig,
// restarted and found again; the jig's proxy service is closed at the end and the line is
// back at the jig's own rate.
TEST_F(StationEndToEnd, TargetBehindTheTestJigsProxy) {
  VirtualUnit unit(box, e2e::ExampleBus("jig-proxy.bus"));
  START_UNIT(unit);
  RunResult r = Run(unit, {Station({}), "COM1", "-d"}, "y");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "The unit already has serial number 100808")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
  // The unit behind the proxy: the new software, boot loader and record.
  EXPECT_EQ(StateItem(unit, "software", 2), "6.11r04");
  EXPECT_EQ(StateItem(unit, "serial", 2), "100777");
  EXPECT_EQ(StateItem(unit, "manufacturing main", 2), Hex(Record(100777)));
  EXPECT_EQ(StateItem(unit, "software", 0), "6.10r01");  // the jig and its display unchanged
  EXPECT_EQ(StateItem(unit, "software", 1), "6.05r01");
  // The jig's proxy service was closed after it was last opened.
  int opened = -1;
  int closed = -1;
  int index = 0;
  for (const sim::RequestRecord& request : unit.simulator().Requests()) {
    ++index;
    if (request.noise || request.isp || request.unit != 0 || request.bytes.size() < 4 ||
        request.bytes[1] != 0x45) {
      continue;
    }
    if (request.bytes[3] == 0x3E) opened = index;
    if (request.bytes[3] == 0x3F) closed = index;
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(closed, opened);
}

// A target behind the proxy whose software must not be downgraded: the run fails (exit code
// 2, the failure line stored), nothing is programmed, and the proxy is still closed.
TEST_F(StationEndToEnd, RefusedUpdateBehindTheProxyStillClosesIt) {
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/jig-proxy.bus");
  text = std::regex_replace(text, std::regex("software = 6.08r01\nbuild_increment = 1"),
                            "software = 6.08r01\nbuild_increment = 2");
  VirtualUnit unit(box, e2e::BusFromText(text));
  START_UNIT(unit);
  const std::string ini = Station({});
  const std::string flashBefore = StateItem(unit, "flash crc32", 2);
  RunResult r = Run(unit, {ini, "COM1"}, "y");
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "The software cannot be downgraded to 6.11r04")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\aFAILURE: unable to update unit!\r\n")) << r.out;
  EXPECT_EQ(FileValue(ini, "Message"), "FAILURE: unable to update unit!");
  EXPECT_EQ(StateItem(unit, "flash crc32", 2), flashBefore);
  EXPECT_EQ(StateItem(unit, "serial", 2), "100808");
  EXPECT_GE(unit.CountRequests(0x3F), 1);
}

// A display at Modbus address 60 is a test jig's control display unless it carries the
// SerialNo: on the port (code 53, a DA1 display) and on the jig's bus (code 56, the DA2).
TEST_F(StationEndToEnd, ControlDisplayIsTakenOnlyWithItsOwnSerialNumber) {
  std::string da1 = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/da1-old.bus");
  // Software that reports its Modbus address, at 60.
  da1 = std::regex_replace(da1, std::regex("modbus = 4"), "modbus = 60");
  da1 = std::regex_replace(da1, std::regex("software = 5.20"), "software = 6.05r02\nbuild_increment = 1");
  const struct {
    std::string bus;
    const char* code;
    uint32_t serial;
    int updated;          // the unit updated (state index), or -1
    const char* message;  // the fatal message when none is
  } cases[] = {
      {da1, "53", 100777, -1, "Cannot find an DA1 Display"},
      {da1, "53", 647520, 0, nullptr},
      {ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/jig-proxy.bus"), "56", 100777, -1,
       "Cannot find an DA2/PA2 Display"},
      {ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/jig-proxy.bus"), "56", 200060, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.serial);
    VirtualUnit unit(box, e2e::BusFromText(c.bus));
    START_UNIT(unit);
    const std::string ini =
        Station({{"BasicProductCode", c.code},
                 {"SerialNo", std::to_string(c.serial)},
                 {"ManufacturingFields", Hex(Record(c.serial))}});
    const std::string before = unit.simulator().StateText();
    RunResult r = Run(unit, {ini, "COM1", "-d"});
    if (c.message != nullptr) {
      ExpectStationFailure(r, ini, c.message);
      EXPECT_EQ(unit.simulator().StateText(), before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
    EXPECT_EQ(StateItem(unit, "software", c.updated), "6.11r04");
    EXPECT_EQ(StateItem(unit, "manufacturing main", c.updated), Hex(Record(c.serial)));
  }
}

// --- The boot tool ---------------------------------------------------------------------------

// A blank chip: the boot tool gives it its boot loader, the program finds the boot loader and
// completes the update; a boot tool that fails ends the run with its exit code.
TEST_F(StationEndToEnd, BlankChipIsProgrammedThroughTheBootTool) {
  {
    VirtualUnit unit(box, e2e::ExampleBus("ta1-blank.bus"));
    START_UNIT(unit);
    RunResult r = Run(unit, {Station({}), "COM1", "-dd"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "-- programming blank chip with Loadsmith")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
    ExpectUpdated(unit, 100777);
    const std::vector<std::string> runs = BootToolRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], "COM1\t-l\t-s\t-dd\t-y\t");  // -dd passed on, not -d
  }
  {
    VirtualUnit unit(box, e2e::ExampleBus("ta1-blank.bus"));
    START_UNIT(unit);
    box.SetEnv("LOADSMITH_STANDIN_EXIT", "3");
    const std::string ini = Station({});
    RunResult r = Run(unit, {ini, "COM1"});
    box.UnsetEnv("LOADSMITH_STANDIN_EXIT");
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_TRUE(Contains(r.out, "Loadsmith returned an error: 3\r\n")) << r.out;
    EXPECT_EQ(StateItem(unit, "mode"), "blank");
    EXPECT_EQ(FileValue(ini, "Message"), "");
  }
}

TEST_F(StationEndToEnd, BootToolThatCannotBeRunOrFound) {
  VirtualUnit unit(box, e2e::ExampleBus("ta1-blank.bus"));
  START_UNIT(unit);
  const std::string missing = box.path("no/Loadsmith");
  std::string ini = Station({{"LoadsmithEXE", missing}});
  ExpectStationFailure(Run(unit, {ini, "COM1"}), ini, "FAILURE - cannot run Loadsmith: " + missing);

  ini = Station({{"LoadsmithEXE", ""}, {"TolvenorHomeDir", box.path("home-dir")}});
  box.SetEnv("TOLVENORPATH", box.path("install"));  // wins over TolvenorHomeDir
  ExpectStationFailure(Run(unit, {ini, "COM1"}), ini,
                       "Cannot find Loadsmith in " + box.path("install") + "/bin");
  box.UnsetEnv("TOLVENORPATH");

  // The installation folder's tool.
  std::filesystem::create_directories(box.path("home-dir/bin"));
  std::filesystem::copy_file(LOADSMITH_STANDIN_BIN, box.path("home-dir/bin/Loadsmith"));
  RunResult r = Run(unit, {ini, "COM1"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ExpectUpdated(unit, 100777);
}

// A pre-production board: the programmer comes from the boot tool (-g with the unit's
// description), its boot loader is renewed and the record written. A board with card-tester
// software updated directly takes the catalogue's programmer and renews its boot loader.
TEST_F(StationEndToEnd, PreProductionBoardTakesTheProgrammerFromTheBootTool) {
  const struct {
    const char* from;  // the bus file's line and the flags that replace it
    const char* flags;
    bool bootTool;
  } cases[] = {
      {"boot_flags = 0x02", "boot_flags = 0x82", true},
      {"\nflags = 0x01", "\nflags = 0x81", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::filesystem::remove(box.path("loadsmith.log"));
    std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
    text = std::regex_replace(text, std::regex("boot_release = 23"), "boot_release = 21");
    text = std::regex_replace(text, std::regex(c.from), c.flags);
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    RunResult r = Run(unit, {Station({{"SerialNo", "100605"}, {"ManufacturingFields", Hex(Record(100605))}}),
                             "COM1", "-d"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "-- updating boot loader because test software is present")) << r.out;
    EXPECT_EQ(StateItem(unit, "boot_release"), "23");
    EXPECT_EQ(StateItem(unit, "manufacturing main"), Hex(Record(100605)));
    EXPECT_EQ(StateItem(unit, "software"), "6.11r04");

    // What reached the unit's RAM: the boot tool's programmer or the catalogue's.
    bool toolProgrammer = false;
    for (const sim::RequestRecord& request : unit.simulator().Requests()) {
      const std::string bytes(request.bytes.begin(), request.bytes.end());
      toolProgrammer |= Contains(bytes, "LOADSMITH TESTER PROGRAMMER");
    }
    EXPECT_EQ(toolProgrammer, c.bootTool);
    const std::vector<std::string> runs = BootToolRuns();
    if (c.bootTool) {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_TRUE(std::regex_match(
          runs[0], std::regex("-g" + box.path("tmp") +
                              "/Firmcatser[0-9A-F]{8}-[0-9]+\\.tmp;mcu=4,bootversion=3,"
                              "bootflags=82,unitflags=01,cardnumber=0288,buffersize=8192\t-d\t-y\t")))
          << runs[0];
    } else {
      EXPECT_TRUE(runs.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(box.path("tmp")));
  }
}

// Eight stations at once, one per port: each with its own parameter file, each unit
// serialised, every run with its own log, no temporary file left or shared.
TEST_F(StationEndToEnd, EightStationsAtOnce) {
  constexpr int kStations = 8;
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  // Each fetches a programmer through the temporary folder.
  text = std::regex_replace(text, std::regex("boot_flags = 0x02"), "boot_flags = 0x82");
  std::vector<std::unique_ptr<VirtualUnit>> units;
  std::vector<e2e::Process> runs;
  for (int i = 1; i <= kStations; ++i) {
    units.push_back(std::make_unique<VirtualUnit>(box, e2e::BusFromText(text), i));
    START_UNIT(*units.back());
  }
  for (int i = 1; i <= kStations; ++i) {
    const uint32_t serial = 200000 + static_cast<uint32_t>(i);
    const std::string ini = Station({{"SerialNo", std::to_string(serial)},
                                     {"ManufacturingFields", Hex(Record(serial))}},
                                    "station" + std::to_string(i) + ".ini");
    runs.push_back(box.Start({ini, "COM" + std::to_string(i)}));
    runs.back().SendInput("y");
    runs.back().CloseInput();
  }
  for (int i = 1; i <= kStations; ++i) {
    RunResult r = runs[static_cast<size_t>(i - 1)].Wait(110000);
    EXPECT_EQ(r.exit_code, 0) << "station " << i << "\n" << r.out;
    ExpectUpdated(*units[static_cast<size_t>(i - 1)], 200000 + static_cast<uint32_t>(i));
  }
  EXPECT_EQ(box.LogFiles().size(), static_cast<size_t>(kStations));
  std::set<std::string> files;
  for (const std::string& run : BootToolRuns()) files.insert(run.substr(0, run.find(';')));
  EXPECT_EQ(files.size(), static_cast<size_t>(kStations));
  EXPECT_TRUE(std::filesystem::is_empty(box.path("tmp")));
}

}  // namespace
