// The run report (TOLVENORREPORT or ReportFile=): the real program against the virtual unit,
// each report read with a JSON parser and checked against docs/report.schema.json, and held
// against what the units end up holding.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::StateItem;
using e2e::VirtualUnit;
using nlohmann::json;

constexpr uint8_t kCreateFile = 0x29;

// Whether the report files satisfy the schema (the validator prints what does not).
bool SchemaAccepts(const std::vector<std::string>& paths) {
  std::string command = std::string("python3 '") + REPORT_VALIDATOR + "' '" + REPORT_SCHEMA + "'";
  for (const std::string& path : paths) command += " '" + path + "'";
  return std::system(command.c_str()) == 0;
}

// The report at path, parsed and checked against the schema; null (a failure noted) when
// there is none or it is not valid.
json Report(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no report at " << path;
    return nullptr;
  }
  EXPECT_TRUE(SchemaAccepts({path})) << ReadWholeFile(path);
  return json::parse(ReadWholeFile(path));
}

// No temporary file beside the report.
void ExpectOnlyTheReport(const std::string& folder, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string file = e.path().filename().string();
    EXPECT_TRUE(file == name || file.find(".tmp") == std::string::npos) << file;
  }
}

const json* UnitAt(const json& report, int address) {
  for (const json& unit : report["units"]) {
    if (unit["address"] == address) return &unit;
  }
  ADD_FAILURE() << "no unit " << address << " in " << report.dump(2);
  return nullptr;
}

std::vector<int> Addresses(const json& report) {
  std::vector<int> addresses;
  for (const json& unit : report["units"]) addresses.push_back(unit["address"]);
  return addresses;
}

// Each transfer's rate and fraction of the line follow from its bytes, time and line rate.
void ExpectTransfersConsistent(const json& unit) {
  for (const json& t : unit["transfers"]) {
    const double ms = std::max<double>(t["milliseconds"].get<double>(), 1);
    const double perSecond = t["bytes"].get<double>() * 1000 / ms;
    EXPECT_NEAR(t["bytesPerSecond"].get<double>(), perSecond, perSecond * 1e-6 + 1e-6) << t;
    EXPECT_GT(t["lineRate"].get<int>(), 0) << t;
    EXPECT_NEAR(t["fractionOfLine"].get<double>(), perSecond * 11 / t["lineRate"].get<double>(),
                1e-5 * perSecond)
        << t;
  }
}

class ReportEndToEnd : public ::testing::Test {
 protected:
  ReportEndToEnd() {
    box.SetEnv("TOLVENORSAMPLEDATA", "1");
    box.SetEnv("TOLVENORREPORT", report);
  }
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return box.Run(args, input, 110000);
  }
  Sandbox box;
  const std::string report = box.path("run.json");
};

// The schema is strict enough to refuse what the program must never write.
TEST_F(ReportEndToEnd, TheSchemaRefusesAReportOutsideIt) {
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  ASSERT_EQ(Run({"-i", "-y"}).exit_code, 0);
  const json good = Report(report);
  const struct {
    const char* what;
    json::json_pointer place;
    json value;
  } faults[] = {
      {"an outcome not named", json::json_pointer("/result/outcome"), "done"},
      {"a time without its offset", json::json_pointer("/startedAt"), "2027-01-04T23:30:03.120"},
      {"a unit's mode not named", json::json_pointer("/units/0/mode"), "running"},
      {"a negative byte count", json::json_pointer("/logFiles"),
       json::array({{{"name", "a"}, {"bytes", -1}, {"complete", true}}})},
  };
  for (const auto& f : faults) {
    json bad = good;
    bad[f.place] = f.value;
    const std::string path = box.path("bad.json");
    std::ofstream(path) << bad.dump();
    EXPECT_FALSE(SchemaAccepts({path})) << f.what;
  }
}

// -i of the three-unit bus: the units in the order of the run, as found.
TEST_F(ReportEndToEnd, InterrogationOfTheBusListsEveryUnitAsFound) {
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  const std::string before = unit.simulator().StateText();
  RunResult r = Run({"-i", "-y", "COM1"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const json rep = Report(report);
  ExpectOnlyTheReport(box.root(), "run.json");
  EXPECT_EQ(rep["program"]["version"], "6.11r04");
  EXPECT_EQ(rep["commandLine"], json({"-i", "-y", "COM1"}));
  EXPECT_EQ(rep["job"], "interrogate");
  EXPECT_EQ(rep["port"], "COM1");
  EXPECT_EQ(rep["lineRates"]["connection"], 19200);
  EXPECT_EQ(rep["result"], json({{"exitCode", 0}, {"outcome", "success"}, {"message", nullptr}}));
  EXPECT_EQ(Addresses(rep), (std::vector<int>{5, 3, 9}));
  const struct {
    int address;
    const char* type;
    const char* card;
    const char* software;
    const char* information;
    uint32_t serial;
  } expected[] = {
      {5, "DA2/PA2 Display", "c653r4A1", "6.05r01", "Packing line display", 200605},
      {3, "TA1 Transmitter", "c648r6B2", "6.05r02", "Infeed scale", 100605},
      {9, "RA1 Remote I/O Unit", "c649r2-0", "6.05r03", "Gate outputs", 300605},
  };
  for (const auto& e : expected) {
    const json* u = UnitAt(rep, e.address);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ((*u)["unitType"], e.type);
    EXPECT_EQ((*u)["card"]["text"], e.card);
    EXPECT_EQ((*u)["software"]["version"], e.software);
    EXPECT_EQ((*u)["information"], e.information);
    EXPECT_EQ((*u)["serialNumber"], e.serial);
    EXPECT_EQ((*u)["mode"], "software");
    EXPECT_EQ((*u)["bootLoader"]["release"], 23);
    EXPECT_TRUE((*u)["plan"].is_null());
    EXPECT_TRUE((*u)["transfers"].empty());
  }
  // Each unit's own software, as the virtual unit holds it.
  EXPECT_EQ(StateItem(unit, "software", 1) + StateItem(unit, "software", 2), "6.05r026.05r03");
  EXPECT_EQ(unit.simulator().StateText(), before);
}

// The field update of da2-bus.bus, asked for by the parameter file's key (which wins over
// the environment): before and after versions, every file the units were sent listed once,
// and the parameter file left byte for byte.
TEST_F(ReportEndToEnd, FieldUpdateOfTheBusListsEveryTransfer) {
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  const std::string keyed = box.path("station/report.json");
  std::filesystem::create_directories(box.path("station"));
  const std::string ini = box.path("run.ini");
  const std::string text = "Operator=kim\r\nReportFile=" + keyed + "\r\nNote=x";
  std::ofstream(ini, std::ios::binary) << text;
  RunResult r = Run({"-y", ini});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_EQ(ReadWholeFile(ini), text);
  const json rep = Report(keyed);
  EXPECT_EQ(rep["job"], "fieldUpdate");
  EXPECT_EQ(rep["lineRates"]["programming"], 115200);
  EXPECT_EQ(rep["result"]["outcome"], "success");
  EXPECT_EQ(Addresses(rep), (std::vector<int>{5, 3, 9}));
  const struct {
    int address;
    int simIndex;
    const char* before;
  } units[] = {{5, 0, "6.05r01"}, {3, 1, "6.05r02"}, {9, 2, "6.05r03"}};
  for (const auto& e : units) {
    SCOPED_TRACE(e.address);
    const json* u = UnitAt(rep, e.address);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ((*u)["software"]["version"], e.before);
    EXPECT_EQ((*u)["result"], "updated");
    EXPECT_TRUE((*u)["reason"].is_null());
    EXPECT_EQ((*u)["softwareAfter"], "6.11r04");
    EXPECT_EQ(StateItem(unit, "software", e.simIndex), "6.11r04");
    EXPECT_EQ((*u)["plan"]["method"], "updateFiles");
    EXPECT_EQ((*u)["plan"]["items"][0],
              json({{"what", "software"},
                    {"reason", "updating tolvenor software because it is different than the "
                               "current version"}}));
    // One sent transfer per file the unit was made to create.
    int sent = 0;
    for (const json& t : (*u)["transfers"]) {
      sent += t["direction"] == "sent";
      EXPECT_EQ(t["lineRate"], 115200);
      EXPECT_GT(t["bytes"], 0);
    }
    EXPECT_EQ(sent, unit.CountRequests(kCreateFile, e.simIndex));
    ExpectTransfersConsistent(*u);
  }
  // The software update file is the largest the display was sent.
  const json& display = *UnitAt(rep, 5);
  EXPECT_EQ(display["transfers"][0]["what"], "file 01:0103");
  EXPECT_GT(display["transfers"][0]["bytes"], 400000);
}

// A bus on which two units cannot take update files: each refused with the console's reason,
// the display updated, the run partial.
TEST_F(ReportEndToEnd, RefusedUnitsOnTheBusMakeAPartialResult) {
  sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
  bus.remotes[0].softwareVersion = 599;   // ID 3
  bus.remotes[1].bootLoaderRelease = 13;  // ID 9
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = Run({"-y"});
  ASSERT_EQ(r.exit_code, 3) << r.out;
  const json rep = Report(report);
  EXPECT_EQ(rep["result"], json({{"exitCode", 3},
                                 {"outcome", "partial"},
                                 {"message", "Complete: some units could not be updated"}}));
  const json* transmitter = UnitAt(rep, 3);
  const json* remoteIo = UnitAt(rep, 9);
  ASSERT_TRUE(transmitter != nullptr && remoteIo != nullptr);
  EXPECT_EQ((*transmitter)["result"], "refused");
  EXPECT_EQ((*transmitter)["reason"],
            "Tolvenor Unit 3 must be running version 6.00 or later of the Tolvenor software for "
            "remote update.");
  EXPECT_EQ((*remoteIo)["result"], "refused");
  EXPECT_EQ((*remoteIo)["reason"],
            "Tolvenor Unit 9 must have boot loader release 14 or later for remote update.");
  EXPECT_TRUE((*transmitter)["transfers"].empty());
  EXPECT_EQ(unit.CountRequests(kCreateFile, 1), 0);
  EXPECT_EQ((*UnitAt(rep, 5))["result"], "updated");
  EXPECT_EQ((*UnitAt(rep, 5))["softwareAfter"], "6.11r04");
  EXPECT_EQ(StateItem(unit, "software", 1), "5.99r02");
}

// The production station: "no" to replacing the serial number ends the run with the unit as
// it was; "yes" writes the new one, which the report gives as read back after the restart.
TEST_F(ReportEndToEnd, StationRunAnsweredNoThenDone) {
  VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
  START_UNIT(unit);
  const std::vector<uint8_t> record =
      sim::MakeManufacturingRecord(100777, 1234, {'s', 't', 'a', 't', 'i', 'o', 'n'});
  const std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary)
      << "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100777\r\n"
      << "ManufacturingFields=" << e2e::Hex(record) << "\r\nLoadsmithEXE=" << LOADSMITH_STANDIN_BIN
      << "\r\n";
  box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
  box.SetEnv("TEMP", box.path("tmp"));
  std::filesystem::create_directories(box.path("locks"));
  std::filesystem::create_directories(box.path("tmp"));

  const std::string before = unit.simulator().StateText();
  RunResult no = Run({ini, "COM1"}, "n");
  ASSERT_EQ(no.exit_code, 1) << no.out;
  const json refused = Report(report);
  EXPECT_EQ(refused["job"], "manufacturing");
  EXPECT_EQ(refused["result"],
            json({{"exitCode", 1}, {"outcome", "answeredNo"}, {"message", nullptr}}));
  EXPECT_EQ(refused["units"][0]["serialNumber"], 100605);
  EXPECT_EQ(unit.simulator().StateText(), before);

  RunResult yes = Run({ini, "COM1"}, "y");
  ASSERT_EQ(yes.exit_code, 0) << yes.out;
  const json done = Report(report);
  ASSERT_EQ(done["units"].size(), 1u);
  const json& u = done["units"][0];
  EXPECT_EQ(done["result"]["outcome"], "success");
  EXPECT_EQ(u["serialNumber"], 100605);
  EXPECT_EQ(u["serialNumberAfter"], 100777);
  EXPECT_EQ(u["softwareAfter"], "6.11r04");
  EXPECT_EQ(StateItem(unit, "serial"), "100777");
  EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
  EXPECT_EQ(u["plan"]["method"], "direct");
  bool fieldsPlanned = false;
  for (const json& item : u["plan"]["items"]) {
    if (item["what"] == "manufacturingFields") {
      fieldsPlanned = true;
      EXPECT_EQ(item["reason"],
                "updating manufacturing fields because the new serial number is different");
    }
  }
  EXPECT_TRUE(fieldsPlanned) << u.dump(2);
  std::vector<std::string> carried;
  for (const json& t : u["transfers"]) carried.push_back(t["what"]);
  EXPECT_NE(std::find(carried.begin(), carried.end(), "flashProgrammer"), carried.end());
  EXPECT_NE(std::find(carried.begin(), carried.end(), "software"), carried.end());
  ExpectTransfersConsistent(u);
}

// -x with a log the unit cannot read to its end, and a fatal error stored in the parameter
// file: the report names each log file and the fatal message as the run ended with it.
TEST_F(ReportEndToEnd, FatalEndsCarryTheirMessage) {
  {
    VirtualUnit unit(box, e2e::BusFromText(
        "[unit]\ncard = 648\ncircuit = 6\nproduct = 1234\nsoftware = 6.11r04\nserial = 100234\n"
        "modbus = 5\nconfig_log = repeat 40 \"0123456789abcde\\n\"\ncrash_log = \"after\"\n"
        "fault = flashfail on other times 1 value 256\n"));
    START_UNIT(unit);
    RunResult r = Run({"-x", "-y"});
    ASSERT_EQ(r.exit_code, 1) << r.out;
    const json rep = Report(report);
    EXPECT_EQ(rep["job"], "extractLogs");
    EXPECT_EQ(rep["result"], json({{"exitCode", 1},
                                   {"outcome", "fatal"},
                                   {"message", "Not every log could be read"}}));
    const std::string folder = box.path("bin/TolvenorLogFiles/");
    // The copy cut short keeps the run's own name: <log>.<process ID>.partial.
    json logs = rep["logFiles"];
    ASSERT_EQ(logs.size(), 2u) << logs.dump(2);
    const std::string partial = logs[0]["name"];
    const std::string stem = folder + "ConfigurationLog_05 PX1234 TA1 100234.txt.";
    ASSERT_EQ(partial.rfind(stem, 0), 0u) << partial;
    const std::string pid = partial.substr(stem.size(), partial.size() - stem.size() - 8);
    EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                partial.ends_with(".partial"))
        << partial;
    logs[0]["name"] = stem + "partial";
    EXPECT_EQ(logs,
              json({{{"name", folder + "ConfigurationLog_05 PX1234 TA1 100234.txt.partial"},
                     {"bytes", 256},
                     {"complete", false}},
                    {{"name", folder + "CrashLog_05 PX1234 TA1 100234.txt"},
                     {"bytes", 5},
                     {"complete", true}}}));
    for (const json& log : rep["logFiles"]) {
      EXPECT_EQ(std::filesystem::file_size(log["name"].get<std::string>()), log["bytes"]);
    }
  }
  // A blank chip outside a station: refused, and nothing but its mode is known of it.
  {
    VirtualUnit unit(box, e2e::ExampleBus("blank.bus"));
    START_UNIT(unit);
    RunResult r = Run({"-i", "-y"});
    ASSERT_EQ(r.exit_code, 1) << r.out;
    const json rep = Report(report);
    EXPECT_EQ(rep["result"]["message"], "Cannot update this unit (blank mcu)");
    ASSERT_EQ(rep["units"].size(), 1u);
    EXPECT_EQ(rep["units"][0]["mode"], "blankMcu");
    EXPECT_FALSE(rep["units"][0].contains("serialNumber"));
    EXPECT_EQ(rep["units"][0]["result"], "refused");
    EXPECT_EQ(StateItem(unit, "mode"), "blank");
  }
  // No unit on COM7: the message the station reads from the parameter file is the report's.
  const std::string ini = box.path("field.ini");
  std::ofstream(ini, std::ios::binary) << "Operator=kim\r\n";
  RunResult r = Run({"-y", "COM7", ini});
  ASSERT_EQ(r.exit_code, 2) << r.out;
  const json rep = Report(report);
  EXPECT_EQ(rep["result"]["outcome"], "fatal");
  EXPECT_EQ(rep["result"]["exitCode"], 2);
  const std::string stored = ReadWholeFile(ini);
  const std::string message = rep["result"]["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(Contains(stored, "Message=" + message + "\r\n")) << stored;
  EXPECT_TRUE(Contains(r.out, "Fatal Error: " + message + "\r\n")) << r.out;
}

// SIGINT while the display takes its software update file: the report is whole and says
// "stopped"; the next run completes the update and says so.
TEST_F(ReportEndToEnd, StopInTheMiddleOfATransferStillLeavesAWholeReport) {
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  e2e::KeepDescriptorsFromChildren();
  std::string error;
  const std::optional<sim::FaultRule> slow = sim::ParseFaultRule("late on other value 250", error);
  ASSERT_TRUE(slow.has_value()) << error;
  unit.simulator().SetFaults(0, {*slow});
  e2e::Process p = box.Start({"-y"});
  ASSERT_TRUE(p.WaitForOutput("Sending software update to unit...")) << p.Output();
  // Two late blocks of the file taken since: the transfer is well under way.
  for (int block = 0; block < 2; ++block) {
    const size_t heard = unit.simulator().RequestsSoFar();
    ASSERT_TRUE(e2e::AwaitRequestNote(unit, "late by", heard)) << p.Output();
  }
  p.Signal(SIGINT);
  const RunResult stopped = p.Wait(20000);
  ASSERT_EQ(stopped.exit_code, 1) << stopped.out;
  ASSERT_TRUE(Contains(stopped.out, "-- stopped")) << stopped.out;
  const json rep = Report(report);
  EXPECT_EQ(rep["result"], json({{"exitCode", 1}, {"outcome", "stopped"}, {"message", nullptr}}));
  const json* display = UnitAt(rep, 5);
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE((*display)["result"].is_null());
  EXPECT_TRUE((*display)["softwareAfter"].is_null());
  EXPECT_NE(StateItem(unit, "software"), "6.11r04");
  ExpectOnlyTheReport(box.root(), "run.json");

  unit.simulator().SetFaults(0, {});
  RunResult again = Run({"-y"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  const json done = Report(report);
  EXPECT_EQ(done["result"]["outcome"], "success");
  for (const json& u : done["units"]) EXPECT_EQ(u["softwareAfter"], "6.11r04") << u["address"];
  EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
}

// A report path that is a link (to a file, or to nowhere) or a folder: nothing is written
// through it or into it, the console says so last, and the run is otherwise the same.
TEST_F(ReportEndToEnd, APathThatIsALinkOrAFolderIsNotWritten) {
  VirtualUnit unit(box, e2e::ExampleBus("da2-bus.bus"));
  START_UNIT(unit);
  box.UnsetEnv("TOLVENORREPORT");
  RunResult plain = Run({"-i", "-y"});
  ASSERT_EQ(plain.exit_code, 0);
  // The console from the port's opening on (the log file's name above it has the time).
  const auto fromPort = [](const std::string& out) { return out.substr(out.find("COM1 opened")); };

  const std::string target = box.path("target.txt");
  std::ofstream(target) << "kept";
  symlink(target.c_str(), box.path("link.json").c_str());
  symlink(box.path("nowhere.json").c_str(), box.path("dangling.json").c_str());
  std::filesystem::create_directories(box.path("folder.json"));
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"link.json", "is a link"}, {"dangling.json", "is a link"},
               {"folder.json", "is a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.SetEnv("TOLVENORREPORT", box.path(c.name));
    RunResult r = Run({"-i", "-y"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(fromPort(r.out),
              fromPort(plain.out) + "Report not written: " + box.path(c.name) + ": " + c.reason +
                  "\r\n");
  }
  EXPECT_EQ(ReadWholeFile(target), "kept");
  EXPECT_FALSE(std::filesystem::exists(box.path("nowhere.json")));
  EXPECT_TRUE(std::filesystem::is_empty(box.path("folder.json")));
  ExpectOnlyTheReport(box.root(), "");
}

}  // namespace
