// SIGINT, SIGTERM and SIGHUP at each phase of each job: the run says "-- stopped" and ends
// with exit code 1, its run log closed with the last line whole, the port's lock file gone,
// the parameter file untouched, no child process left, extracted logs whole or marked
// partial; and the next run completes the job, with no power cycle: where the stop left the
// unit running its flash programmer, that run restarts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Faults.h"
#include "sim/Flash.h"
#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::Hex;
using e2e::Job;
using e2e::JobResult;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;

const Job kInterrogate{"da2-remotes.bus", {"-i", "-y"}};
const Job kExtract{"da2-logs.bus", {"-x", "-y"}};
const Job kDirectUpdate{"ta1-605.bus", {"-f", "-y"}};
const Job kBusUpdate{"da2-bus.bus", {"-y"}};

// A production station's run on the TA1 of ta1-605.bus with its own serial number (no
// question to answer): the manufacturing update of the unit on the port.
const Job kStation{"ta1-605.bus", {"COM1"},
                   "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100605\r\n"
                   "ManufacturingFields=" +
                       Hex(sim::MakeManufacturingRecord(100605, 1234, {'s', 't', 'a', 't'})) +
                       "\r\n"};

// What shows that a phase is under way once its console texts appeared: the signal comes
// then.
enum class Sign {
  kAtOnce,       // the texts themselves (the run waits at its question, or for a late answer)
  kSilenced,     // the unit let a request go unheard: it hears nothing for the next seconds
  kNextRequest,  // the unit took a request after the texts
};

struct Phase {
  const char* name;
  const Job* job;
  // Options of the stopped run when they differ from the job's (a run that waits at its
  // question); empty: the job's own.
  std::vector<std::string> args;
  size_t unit;           // the unit that gets the slowing rule
  const char* slowly;    // a fault rule that keeps the phase going; empty: none
  std::vector<std::string> reached;  // console texts, one after the other, once the phase runs
  Sign sign;             // what shows, after those texts, that the phase is under way
  bool inProgrammer;     // the stop leaves the unit running its flash programmer
};

const Phase kPhases[] = {
    // -i
    {"InterrogateSearch", &kInterrogate, {}, 0, "silence on any times 1 value 4000",
     {"   LogFile         : "}, Sign::kSilenced, false},
    {"InterrogateIdentityReads", &kInterrogate, {}, 0, "silence on 0x15 times 1 value 3000",
     {"COM1 opened"}, Sign::kSilenced, false},
    {"InterrogateRemoteUnits", &kInterrogate, {}, 1, "silence on 0x10 times 1 value 3000",
     {"Tolvenor Unit(s) found:"}, Sign::kSilenced, false},
    // -x
    {"ExtractListing", &kExtract, {}, 1, "silence on 0x10 times 1 value 3000", {"COM1 opened"}, Sign::kSilenced, false},
    // In the display's debug logs, eleven blocks long.
    {"ExtractLogCopy", &kExtract, {}, 0, "late on other value 250",
     {"   Information     : Packing line display", "Uploading files:  0200 0201"}, Sign::kNextRequest, false},
    // -f
    {"UpdateSearch", &kDirectUpdate, {}, 0, "silence on any times 1 value 4000",
     {"   LogFile         : "}, Sign::kSilenced, false},
    {"UpdateProgrammerDownload", &kDirectUpdate, {}, 0, "silence on 0x24 times 1 value 3000",
     {"Downloading programmer..."}, Sign::kSilenced, false},
    {"UpdateSoftwareWrite", &kDirectUpdate, {}, 0, "slowflash value 5",
     {"Updating Tolvenor software (do not turn off the power!)..."}, Sign::kNextRequest, true},
    {"UpdateFileWrites", &kDirectUpdate, {}, 0, "late on other value 250",
     {"Updating Tolvenor file 4873 bytes"}, Sign::kNextRequest, true},
    {"UpdateReconnect", &kDirectUpdate, {}, 0, "", {"restarting unit..."}, Sign::kNextRequest, false},
    // the bus update
    {"BusListing", &kBusUpdate, {}, 1, "silence on 0x10 times 1 value 3000", {"COM1 opened"}, Sign::kSilenced, false},
    {"BusAtTheQuestion", &kBusUpdate, {"-d"}, 0, "",
     {"Do you wish to update the software in these Tolvenor units? (y/n)"}, Sign::kAtOnce, false},
    {"BusDisplayFiles", &kBusUpdate, {}, 0, "late on other value 250",
     {"   Information     : Packing line display", "Sending software update to unit..."},
     Sign::kNextRequest, false},
    {"BusRemoteUnitFiles", &kBusUpdate, {}, 1, "late on other value 250",
     {"   Information     : Infeed scale", "Sending software update to unit..."}, Sign::kNextRequest,
     false},
    // The restart's answer comes late, so that the signal lands while the run waits for it
    // (the units apply their update files after they answer).
    {"BusRestart", &kBusUpdate, {}, 0, "late on 0x18 times 1 value 300",
     {"Tolvenor Unit: 9 updated"}, Sign::kAtOnce, false},
    // the manufacturing update
    {"StationProgrammerDownload", &kStation, {}, 0, "silence on 0x24 times 1 value 3000",
     {"Downloading programmer..."}, Sign::kSilenced, false},
    {"StationSoftwareWrite", &kStation, {}, 0, "slowflash value 5",
     {"Updating Tolvenor software (do not turn off the power!)..."}, Sign::kNextRequest, true},
};

struct Cell {
  const Phase* phase;
  int signal;
  const char* signalName;
};

// The cell's name in test listings.
void PrintTo(const Cell& cell, std::ostream* out) {
  *out << cell.phase->name << " " << cell.signalName;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const Phase& phase : kPhases) {
    cells.push_back({&phase, SIGINT, "SIGINT"});
    cells.push_back({&phase, SIGTERM, "SIGTERM"});
    cells.push_back({&phase, SIGHUP, "SIGHUP"});
  }
  return cells;
}

const JobResult& Clean(const Job& job) {
  static std::map<const Job*, JobResult> results;
  auto it = results.find(&job);
  if (it == results.end()) it = results.emplace(&job, e2e::CleanRun(job)).first;
  return it->second;
}

// A parameter file as a production station leaves it: mixed line ends, no end at the end.
const char kParameters[] = "Station=3\r\nOperator=kim\nBatch=2027-01\r\nNote=first shift";

class Interruption : public ::testing::TestWithParam<Cell> {};

TEST_P(Interruption, StopsCleanlyAndTheNextRunCompletes) {
  const Phase& phase = *GetParam().phase;
  const JobResult& clean = Clean(*phase.job);
  e2e::AdoptOrphans();

  Sandbox box;
  e2e::PrepareSandbox(box);
  // A station's own parameter file, or one a field run is handed.
  const std::string text = phase.job->parameters.empty() ? kParameters : phase.job->parameters;
  const std::string parameters = box.path("station.ini");
  std::ofstream(parameters, std::ios::binary) << text;
  VirtualUnit unit(box, e2e::ExampleBus(phase.job->bus));
  START_UNIT(unit);
  e2e::KeepDescriptorsFromChildren();
  if (*phase.slowly != 0) {
    std::string error;
    const std::optional<sim::FaultRule> rule = sim::ParseFaultRule(phase.slowly, error);
    ASSERT_TRUE(rule.has_value()) << error;
    unit.simulator().SetFaults(phase.unit, {*rule});
  }

  std::vector<std::string> args = phase.args.empty() ? phase.job->args : phase.args;
  args.push_back(parameters);
  e2e::Process p = box.Start(args);
  ASSERT_TRUE(e2e::WaitForOutputs(p, phase.reached)) << p.Output();
  const size_t heard = unit.simulator().RequestsSoFar();
  if (phase.sign == Sign::kSilenced) {
    ASSERT_TRUE(e2e::AwaitRequestNote(unit, "not heard (fault)")) << p.Output();
  } else if (phase.sign == Sign::kNextRequest) {
    ASSERT_TRUE(e2e::AwaitRequestNote(unit, "", heard)) << p.Output();
  }
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(GetParam().signal);
  const RunResult stopped = p.Wait(20000);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_EQ(stopped.signal, 0) << stopped.out;
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
  EXPECT_TRUE(Contains(stopped.out, "\r\n-- stopped\r\n")) << stopped.out;
  EXPECT_FALSE(Contains(stopped.out, "Success")) << stopped.out;
  EXPECT_FALSE(Contains(stopped.out, "Fatal Error")) << stopped.out;
  e2e::ExpectRunClosed(box, "-- stopped\r\n");
  EXPECT_EQ(e2e::ReadWholeFile(parameters), text);
  EXPECT_TRUE(e2e::LeftBeside(parameters).empty());
  EXPECT_TRUE(e2e::NoChildLeft());
  e2e::ExpectLogsWholeOrMarkedPartial(e2e::ExtractedLogs(box), clean.logs);

  e2e::ClearFaults(unit);
  if (phase.inProgrammer) {
    EXPECT_TRUE(e2e::AwaitUnitIdle(unit));  // the flash work under way ends
    EXPECT_EQ(unit.simulator().Status(0).mode, sim::UnitMode::kProgrammer);
  }
  e2e::AwaitBusSettled(unit);
  std::vector<std::string> again_args = phase.job->args;
  again_args.push_back(parameters);
  const RunResult again = box.Run(again_args, "", 100000);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(Contains(again.out, "Restarting the unit's flash programmer left by an earlier run"),
            phase.inProgrammer)
      << again.out;
  EXPECT_FALSE(Contains(again.out, "power off and on")) << again.out;
  EXPECT_FALSE(Contains(again.out, "Unable to update")) << again.out;
  e2e::ExpectSameResult(e2e::ResultOf(box, unit), clean, false);
  EXPECT_EQ(e2e::ReadWholeFile(parameters), text);
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.phase->name) + "_" + info.param.signalName;
}

INSTANTIATE_TEST_SUITE_P(Phases, Interruption, ::testing::ValuesIn(Cells()), CellName);

}  // namespace
