// The outcome a run reports is the one the units hold: the real program against a virtual
// bus that restarts badly, loses a unit, keeps its old software or claims a record it never
// wrote. Each run is judged by its last line, its exit code and what the units then report;
// a run after the fault is cleared completes the job with "Success" and exit code 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Flash.h"
#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::Hex;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::StateItem;
using e2e::VirtualUnit;

constexpr uint8_t kReadUnitInfo = 0x10;
constexpr uint8_t kResetSystem = 0x18;

// The TA1 transmitter of da2-bus.bus (ID 3), as the virtual unit numbers it.
constexpr int kTransmitter = 1;

const char* const kSuccess = "Success: all operations are complete\r\n";
const char* const kPartial = "Complete: some units could not be updated\r\n";

// The run's last line.
std::string LastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t start = text.find_last_of('\n');
  return (start == std::string::npos ? text : text.substr(start + 1)) + "\r\n";
}

RunResult RunProgram(Sandbox& box, const std::vector<std::string>& args) {
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  return box.Run(args, "", 110000);
}

// The software each unit of the bus reports, in the bus's order.
std::vector<std::string> Software(VirtualUnit& unit) {
  e2e::AwaitBusSettled(unit);
  std::vector<std::string> software;
  for (size_t i = 0; i < unit.simulator().UnitCount(); ++i) {
    software.push_back(StateItem(unit, "software", static_cast<int>(i)));
  }
  return software;
}

const std::vector<std::string> kAllNew = {"6.11r04", "6.11r04", "6.11r04"};

// A run that completes the job once the fault is gone.
void ExpectSecondRunCompletes(Sandbox& box, VirtualUnit& unit) {
  for (size_t i = 0; i < unit.simulator().UnitCount(); ++i) unit.simulator().SetFaults(i, {});
  RunResult again = RunProgram(box, {"-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LastLine(again.out), kSuccess) << again.out;
  EXPECT_EQ(Software(unit), kAllNew) << unit.simulator().StateText();
}

// ResetSystem is sent once, whatever becomes of it. Heard and acted on with its reply lost:
// the units run the new software and the run succeeds. Ignored or never heard: no unit
// restarted, each still runs its old software with its update files waiting, and the run
// says so and ends with exit code 3 (a parameter file then holds the result line).
TEST(OutcomeEndToEnd, TheBusRestartIsSentOnceAndJudgedByWhatTheUnitsThenRun) {
  const struct {
    const char* name;
    sim::FaultRule fault;
    bool restarted;
  } cases[] = {
      {"reply lost", {sim::FaultKind::kDrop, kResetSystem, 1, 1.0, -1}, true},
      {"ignored", {sim::FaultKind::kIgnore, kResetSystem, 1, 1.0, -1}, false},
      {"unheard", {sim::FaultKind::kAfter, kResetSystem, 1, 1.0, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
    bus.unit.faults.push_back(c.fault);
    Sandbox box;
    VirtualUnit unit(box, std::move(bus));
    START_UNIT(unit);
    const std::string ini = box.path("run.ini");
    std::ofstream(ini, std::ios::binary) << "Station=field\r\n";
    RunResult r = RunProgram(box, {ini, "-y"});
    EXPECT_EQ(unit.CountRequests(kResetSystem), 1);
    if (c.restarted) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(LastLine(r.out), kSuccess) << r.out;
      EXPECT_EQ(Software(unit), kAllNew);
      EXPECT_EQ(ReadWholeFile(ini), "Station=field\r\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_EQ(LastLine(r.out), kPartial) << r.out;
    EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 5 still runs v6.05r01\r\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 3 still runs v6.05r02\r\n"));
    EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 9 still runs v6.05r03\r\n"));
    EXPECT_EQ(ReadWholeFile(ini),
              "Station=field\r\nMessage=Complete: some units could not be updated\r\n");
    EXPECT_EQ(Software(unit), (std::vector<std::string>{"6.05r01", "6.05r02", "6.05r03"}));
    ExpectSecondRunCompletes(box, unit);
  }
}

// A unit whose new software does not take after the bus restart, and a unit the bus lists
// that does not answer: each is named, the others are updated, the run ends with exit
// code 3; once the unit is mended or answers again, a second run completes the job.
TEST(OutcomeEndToEnd, AUnitThatKeepsItsOldSoftwareOrDoesNotAnswerIsNamed) {
  const struct {
    const char* name;
    void (*fault)(sim::Bus& bus);
    const char* named;
    std::vector<std::string> software;
  } cases[] = {
      {"software does not take",
       [](sim::Bus& bus) { bus.remotes[0].softwareTakes = false; },  // ID 3
       "Tolvenor Unit: 3 still runs v6.05r02\r\n",
       {"6.11r04", "6.05r02", "6.11r04"}},
      {"listed but silent",
       [](sim::Bus& bus) {  // ID 9 answers no ReadUnitInfo
         bus.remotes[1].faults.push_back({sim::FaultKind::kDrop, kReadUnitInfo, -1, 1.0, -1});
       },
       "Tolvenor Unit: 9 is not answering\r\n",
       {"6.11r04", "6.11r04", "6.05r03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bus bus = e2e::ExampleBus("da2-bus.bus");
    c.fault(bus);
    Sandbox box;
    VirtualUnit unit(box, std::move(bus));
    START_UNIT(unit);
    RunResult r = RunProgram(box, {"-y"});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_EQ(LastLine(r.out), kPartial) << r.out;
    EXPECT_TRUE(Contains(r.out, c.named)) << r.out;
    EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 5 updated\r\n"));
    EXPECT_FALSE(Contains(r.out, "Tolvenor Unit: 5 still runs"));
    EXPECT_EQ(Software(unit), c.software) << unit.simulator().StateText();
    unit.simulator().Repair(kTransmitter);
    ExpectSecondRunCompletes(box, unit);
  }
}

// A direct update (-f) whose software does not take is not a success: the unit is named with
// the software it still runs, exit code 3.
TEST(OutcomeEndToEnd, ADirectUpdateThatDoesNotTakeIsNotASuccess) {
  sim::Bus bus = e2e::ExampleBus("ta1-605.bus");
  bus.unit.softwareTakes = false;
  Sandbox box;
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  RunResult r = RunProgram(box, {"-f", "-y"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(LastLine(r.out), kPartial) << r.out;
  EXPECT_TRUE(Contains(r.out, " still runs v6.05r02\r\n")) << r.out;
  e2e::AwaitBusSettled(unit);
  EXPECT_EQ(StateItem(unit, "software"), "6.05r02");

  unit.simulator().Repair(0);
  RunResult again = RunProgram(box, {"-f", "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LastLine(again.out), kSuccess) << again.out;
  e2e::AwaitBusSettled(unit);
  EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
}

// An old DA1 display is updated directly and then listed for the bus update, which it cannot
// take: it is up to date, not a failure, now and in every later run.
TEST(OutcomeEndToEnd, AnOldDisplayUpdatedDirectlyIsUpToDateOnTheBus) {
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("da1-old.bus"));
  START_UNIT(unit);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = RunProgram(box, {"-y"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(LastLine(r.out), kSuccess) << r.out;
    EXPECT_TRUE(Contains(r.out, "Tolvenor Unit: 4 is up to date\r\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Unable to update Tolvenor Unit: 4"));
    EXPECT_FALSE(Contains(r.out, "IMPORTANT: Please connect the serial port"));
    e2e::AwaitBusSettled(unit);
    EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
    EXPECT_EQ(StateItem(unit, "boot_release"), "23");
  }
}

// --- The production station ------------------------------------------------------------------

class StationOutcome : public ::testing::Test {
 protected:
  StationOutcome() {
    box.SetEnv("TOLVENORSAMPLEDATA", "1");
    box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
    std::filesystem::create_directories(box.path("locks"));
  }
  static std::vector<uint8_t> Record(uint32_t serial) {
    return sim::MakeManufacturingRecord(serial, 1234, {'s', 't', 'a', 't', 'i', 'o', 'n'});
  }
  std::string Station(const std::string& fields) {
    const std::string ini = box.path("station.ini");
    std::ofstream(ini, std::ios::binary)
        << "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100777\r\n"
        << "ManufacturingFields=" << fields << "\r\n";
    return ini;
  }
  // A fatal end: exit code 2, the message on the console and under Message.
  void ExpectFailure(const RunResult& r, const std::string& ini, const std::string& message) {
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: " + message + "\r\n")) << r.out;
    EXPECT_TRUE(Contains(ReadWholeFile(ini), "Message=" + message + "\r\n")) << ReadWholeFile(ini);
  }
  Sandbox box;
};

// A record the unit would refuse ends the run when the parameter file is read: the unit hears
// nothing.
TEST_F(StationOutcome, ARecordTheUnitWouldRefuseEndsTheRunBeforeAnythingIsSent) {
  std::vector<uint8_t> badWord = Record(100777);
  badWord[10] ^= 0x01;
  const struct {
    std::string fields;
    const char* message;
  } cases[] = {
      {Hex(badWord), "ManufacturingFields has a wrong check word (the unit would refuse the record)"},
      {Hex(Record(0)), "ManufacturingFields carries no serial number (the unit would refuse the record)"},
      {Hex(Record(100778)), "ManufacturingFields is for serial number 100778, not SerialNo 100777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
    START_UNIT(unit);
    const std::string ini = Station(c.fields);
    RunResult r = box.Run({ini, "COM1"}, "", 110000);
    ExpectFailure(r, ini, c.message);
    EXPECT_TRUE(unit.simulator().Requests().empty());
  }
}

// A flash programmer that claims a record write it did not make: the unit comes back without
// the serial number, and the run ends naming both numbers; a second run serialises it.
TEST_F(StationOutcome, AUnitWithoutItsSerialNumberAfterTheUpdateIsAFailure) {
  sim::Bus bus = e2e::ExampleBus("ta1-605.bus");
  bus.unit.serialNumber = 0;
  bus.unit.manufacturingMain.clear();
  bus.unit.manufacturingSecondary.clear();
  bus.unit.updateResult = 0;
  VirtualUnit unit(box, std::move(bus));
  START_UNIT(unit);
  const std::string ini = Station(Hex(Record(100777)));
  RunResult r = box.Run({ini, "COM1"}, "", 110000);
  ExpectFailure(r, ini, "The unit reports serial number 0, not SerialNo 100777");
  e2e::AwaitBusSettled(unit);
  EXPECT_EQ(StateItem(unit, "serial"), "0");
  EXPECT_EQ(StateItem(unit, "software"), "6.11r04");

  unit.simulator().Repair(0);
  RunResult again = box.Run({Station(Hex(Record(100777))), "COM1"}, "", 110000);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LastLine(again.out), kSuccess) << again.out;
  e2e::AwaitBusSettled(unit);
  EXPECT_EQ(StateItem(unit, "serial"), "100777");
  EXPECT_EQ(StateItem(unit, "manufacturing main"), Hex(Record(100777)));
}

}  // namespace
