// Every transfer the program makes, under every fault the virtual unit can inject: the real
// program either recovers (the bus ends up exactly as after a clean run of the same job) or
// ends by itself with its message and exit code; then a run without the fault completes the
// job. One table, one CTest entry per cell.
#include <gtest/gtest.h>

#include <chrono>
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

// --- The transfers -------------------------------------------------------------------------

struct Transfer {
  const char* name;
  Job job;
  size_t unit;         // the unit the faults are aimed at
  const char* aim;     // the command the faults are aimed at: a code, "ping" or "other"
  // Console texts, one after the other, once the transfer is under way.
  std::vector<std::string> during;
  // A fault that keeps the transfer going long enough for the line to be cut under it.
  const char* slowly;
  // Reached through a test jig's proxy, which relays lost requests and replies and silence
  // only: the other faults of every transfer do not apply.
  bool throughProxy = false;
};

const Job kInterrogate{"da2-remotes.bus", {"-i", "-y"}};
const Job kDirectUpdate{"ta1-605.bus", {"-f", "-y"}};
const Job kBusUpdate{"da2-bus.bus", {"-y"}};
const Job kExtract{"da2-logs.bus", {"-x", "-y"}};

// A production station programming the TA1 behind a test jig's proxy (its own serial number:
// no question to answer).
const Job kStationThroughProxy{
    "jig-proxy.bus", {"COM1"},
    "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100808\r\n"
    "ManufacturingFields=" +
        Hex(sim::MakeManufacturingRecord(100808, 1234, {'s', 't', 'a', 't'})) + "\r\n"};

const Transfer kTransfers[] = {
    // ReadUnitInfo, ReadExtendedInfo, ... of the unit on the port, and of a remote unit.
    {"IdentityReads", kInterrogate, 0, "0x15", {"COM1 opened"},
     "silence on 0x15 times 1 value 2500"},
    {"RemoteIdentityReads", kInterrogate, 1, "0x10", {"Tolvenor Unit(s) found:"},
     "silence on 0x10 times 1 value 2500"},
    // The flash programmer into the boot loader's RAM (long blocks).
    {"ProgrammerDownload", kDirectUpdate, 0, "0x24", {"Downloading programmer..."},
     "silence on 0x24 times 1 value 2500"},
    // The software into MCU flash, one record at a time (the only way over a line without
    // CTS and without a test jig's proxy).
    {"McuWritesStopAndWait", kDirectUpdate, 0, "0x42",
     {"Updating Tolvenor software (do not turn off the power!)..."}, "slowflash value 5"},
    // The unit's files while its flash programmer runs: one file block per request.
    {"FileWritesOneBlockAtATime", kDirectUpdate, 0, "other", {"Updating Tolvenor file 4873 bytes"},
     "silence on other times 1 value 2500"},
    // The display's own update files, through the file window (software 6.05).
    {"FileWritesWindowed", kBusUpdate, 0, "other",
     {"   Information     : Packing line display", "Sending software update to unit..."},
     "silence on other times 1 value 2500"},
    // The update files of the transmitter behind the display.
    {"UpdateFilesToARemoteUnit", kBusUpdate, 1, "other",
     {"   Information     : Infeed scale", "Sending software update to unit..."},
     "silence on other times 1 value 2500"},
    // The software into the flash of the unit behind a test jig's proxy: buffered chunks
    // and their commit.
    {"McuWritesBufferedThroughProxy", kStationThroughProxy, 2, "0x3A",
     {"Updating Tolvenor software (do not turn off the power!)..."}, "", true},
    // The logs of the display: OpenFile, the read-ahead frames, ReadFile.
    {"LogReads", kExtract, 0, "other", {"Uploading file"}, "silence on other times 1 value 2500"},
};

const Transfer& TransferNamed(const std::string& name) {
  for (const Transfer& t : kTransfers) {
    if (name == t.name) return t;
  }
  ADD_FAILURE() << "no transfer " << name;
  return kTransfers[0];
}

// --- The faults ------------------------------------------------------------------------------

enum class Action {
  kNone,
  kPowerCycle,  // the unit's power goes off and on while the transfer runs
  kVanish,      // the line goes away while the transfer runs, and comes back afterwards
};

// The exit code of a run that completes with some units not updated; the parameter file
// then holds its result line under Message.
constexpr int kPartial = 3;

struct Cell {
  const char* transfer;
  const char* fault;
  // The fault rules, "%" standing for the transfer's command; for an action, empty: the
  // transfer's own slowing rule is used.
  std::string rules;
  Action action = Action::kNone;
  // nullptr: the run recovers (exit code 0, the bus as after a clean run); else the text the
  // run ends with and its exit code without a parameter file (the runs here name one, so a
  // fatal error ends them with exit code 2).
  const char* shows = nullptr;
  int exitCode = 0;  // kPartial: the run completes with some units not updated
  // The run leaves the unit running its flash programmer: the next run finds it and
  // restarts it, with no power cycle.
  bool inProgrammer = false;
};

// Faults every transfer must absorb: each lost, damaged or late exchange once.
const char* const kOnce[][2] = {
    {"DroppedRequest", "after on % times 1 value 2"},
    {"DroppedReply", "drop on % times 1"},
    {"CorruptedByte", "corrupt on % times 1"},
    {"JunkBetweenFrames", "junk on % times 1 value 7"},
    {"WrongEcho", "echo on % times 1"},
    {"LateReply", "late on % times 1 value 1500"},
    {"ShortSilence", "silence on % times 1 value 1500"},
};

bool IsAbsorbedOnce(const std::string& fault) {
  for (const auto& f : kOnce) {
    if (fault == f[0]) return true;
  }
  return false;
}

// The cell's name in test listings.
void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.transfer << " " << cell.fault; }

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const Transfer& t : kTransfers) {
    for (const auto& f : kOnce) {
      const std::string fault = f[0];
      if (t.throughProxy && fault != "DroppedRequest" && fault != "DroppedReply" &&
          fault != "ShortSilence") {
        continue;
      }
      cells.push_back({t.name, f[0], f[1]});
    }
  }
  auto add = [&](Cell cell) { cells.push_back(std::move(cell)); };
  constexpr const char* kDisconnected = "Fatal Error: COM1 has been disconnected";

  // Interrogation: a unit that stops answering, or goes away.
  add({"IdentityReads", "SilentPastTheReplyLimit", "silence on % times 1 value 60000",
       Action::kNone, "Fatal Error: ", 1});
  add({"IdentityReads", "PowerCut", "", Action::kPowerCycle});
  add({"IdentityReads", "PortVanishes", "", Action::kVanish, kDisconnected, 1});
  // A remote unit that does not answer is left out of the interrogation.
  add({"RemoteIdentityReads", "SilentPastTheReplyLimit", "silence on % times 1 value 60000",
       Action::kNone, "Tolvenor Unit: 3\r\nTolvenor Unit: 9\r\n", 0});
  add({"RemoteIdentityReads", "PowerCut", "", Action::kPowerCycle});

  // The programmer download.
  add({"ProgrammerDownload", "SilentPastTheReplyLimit", "silence on % times 1 value 60000",
       Action::kNone, "Fatal Error: ", 1});
  add({"ProgrammerDownload", "PowerCut", "", Action::kPowerCycle, "Fatal Error: ", 1});
  add({"ProgrammerDownload", "PortVanishes", "", Action::kVanish, kDisconnected, 1});

  // MCU flash writes: the programmer's own faults as well.
  add({"McuWritesStopAndWait", "MissedAcknowledgement", "missack times 1 value 10"});
  add({"McuWritesStopAndWait", "DuplicatedAcknowledgement", "dupack times 1 value 10"});
  add({"McuWritesStopAndWait", "SlowFlash", "slowflash value 10"});
  add({"McuWritesStopAndWait", "HardwareFailure", "hwfail times 1 value 10", Action::kNone,
       "Fatal Error: ", 1, true});
  add({"McuWritesStopAndWait", "SilentPastTheReplyLimit", "silence on % times 1 value 60000",
       Action::kNone, "Fatal Error: ", 1, true});
  add({"McuWritesStopAndWait", "PowerCut", "powercut times 1 value 20", Action::kNone,
       "Fatal Error: ", 1});
  add({"McuWritesStopAndWait", "PortVanishes", "", Action::kVanish, kDisconnected, 1, true});

  // File writes while the programmer runs.
  add({"FileWritesOneBlockAtATime", "Refused", "refuse on % times 1 value 0"});
  add({"FileWritesOneBlockAtATime", "RefusedAlways", "refuse on % value 0", Action::kNone,
       "Fatal Error: ", 1, true});
  add({"FileWritesOneBlockAtATime", "HardwareFailure", "flashfail on % value 0", Action::kNone,
       "Fatal Error: ", 1, true});
  add({"FileWritesOneBlockAtATime", "SilentPastTheReplyLimit",
       "silence on % times 1 value 60000", Action::kNone, "Fatal Error: ", 1, true});
  add({"FileWritesOneBlockAtATime", "PowerCut", "", Action::kPowerCycle, "Fatal Error: ", 1});
  add({"FileWritesOneBlockAtATime", "PortVanishes", "", Action::kVanish, kDisconnected, 1, true});

  // The bus update: a unit that cannot be written fails alone, the run goes on and ends as
  // a partial result.
  for (const char* t : {"FileWritesWindowed", "UpdateFilesToARemoteUnit"}) {
    const char* failed = std::string(t) == "FileWritesWindowed"
                             ? "Unable to update Tolvenor Unit: 5\r\n"
                             : "Unable to update Tolvenor Unit: 3\r\n";
    add({t, "Refused", "refuse on % times 1 value 0"});
    add({t, "RefusedAlways", "refuse on % value 0", Action::kNone, failed, kPartial});
    add({t, "HardwareFailure", "flashfail on % value 0", Action::kNone, failed, kPartial});
    add({t, "SilentPastTheReplyLimit", "silence on % times 1 value 60000", Action::kNone, failed,
         kPartial});
    add({t, "PowerCut", "", Action::kPowerCycle, failed, kPartial});
    add({t, "PortVanishes", "", Action::kVanish, kDisconnected, 1});
  }

  // Log reads: a log that cannot be read whole is reported and kept as partial.
  constexpr const char* kNotEvery = "Fatal Error: Not every log could be read";
  add({"LogReads", "HardwareFailure", "flashfail on % times 1 value 16", Action::kNone, kNotEvery,
       1});
  add({"LogReads", "SilentPastTheReplyLimit", "silence on % times 1 value 60000", Action::kNone,
       "Fatal Error: ", 1});
  add({"LogReads", "PowerCut", "", Action::kPowerCycle, kNotEvery, 1});
  add({"LogReads", "PortVanishes", "", Action::kVanish, kDisconnected, 1});
  return cells;
}

std::vector<sim::FaultRule> Rules(const std::string& text, const std::string& aim) {
  std::vector<sim::FaultRule> rules;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    for (size_t at = one.find('%'); at != std::string::npos; at = one.find('%')) {
      one.replace(at, 1, aim);
    }
    std::string error;
    const std::optional<sim::FaultRule> rule = sim::ParseFaultRule(one, error);
    EXPECT_TRUE(rule.has_value()) << one << ": " << error;
    if (rule) rules.push_back(*rule);
    start = end + 1;
  }
  return rules;
}

// A clean run's result per job, made once per build and kept.
const JobResult& Clean(const Job& job) {
  static std::map<std::string, JobResult> results;
  const std::string key = std::string(job.bus) + " " + job.args[0];
  auto it = results.find(key);
  if (it == results.end()) it = results.emplace(key, e2e::CleanRun(job)).first;
  return it->second;
}

// Lines ending with CR LF, as the program writes them back.
const char kParameters[] = "Station=3\r\nOperator=kim\r\nBatch=2027-01\r\n";

// The parameter file without the line the fatal path adds.
std::string WithoutMessage(const std::string& text) {
  const size_t at = text.find("Message=");
  if (at == std::string::npos) return text;
  const size_t end = text.find("\r\n", at);
  return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end + 2));
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, RecoversOrEndsWithItsMessageAndTheNextRunCompletes) {
  const Cell& cell = GetParam();
  const Transfer& transfer = TransferNamed(cell.transfer);
  const JobResult& clean = Clean(transfer.job);
  e2e::AdoptOrphans();

  Sandbox box;
  e2e::PrepareSandbox(box);
  VirtualUnit unit(box, e2e::ExampleBus(transfer.job.bus));
  START_UNIT(unit);
  e2e::KeepDescriptorsFromChildren();
  const std::string rules = cell.action == Action::kNone ? cell.rules : transfer.slowly;
  unit.simulator().SetFaults(transfer.unit, Rules(rules, transfer.aim));

  // A parameter file, as a production station or a script hands one over: a fatal error
  // stores its message in it (and ends with exit code 2), nothing else in it changes.
  const std::string text =
      transfer.job.parameters.empty() ? std::string(kParameters) : transfer.job.parameters;
  const std::string parameters = box.path("station.ini");
  std::ofstream(parameters, std::ios::binary) << text;
  std::vector<std::string> args = transfer.job.args;
  args.push_back(parameters);

  const auto started = std::chrono::steady_clock::now();
  e2e::Process p = box.Start(args);
  p.CloseInput();
  if (cell.action != Action::kNone) {
    ASSERT_TRUE(e2e::WaitForOutputs(p, transfer.during)) << p.Output();
    // The line goes (or the power) once the slowing rule holds the transfer up: the unit let
    // a request go unheard (perhaps just before the texts were read), or took a block of
    // its flash work after them; else once it took any request after them.
    const std::string slowly = transfer.slowly;
    const size_t heard = unit.simulator().RequestsSoFar();
    if (slowly.rfind("silence", 0) == 0) {
      ASSERT_TRUE(e2e::AwaitRequestNote(unit, "not heard (fault)")) << p.Output();
    } else {
      ASSERT_TRUE(e2e::AwaitRequestNote(
          unit, slowly.rfind("slowflash", 0) == 0 ? "flash busy" : "", heard))
          << p.Output();
    }
    if (cell.action == Action::kPowerCycle) {
      unit.simulator().PowerCycle(transfer.unit);
    } else {
      unit.simulator().Stop();
    }
  }
  const RunResult r = p.Wait(100000);
  const auto took = std::chrono::steady_clock::now() - started;
  // A fault every transfer must absorb did reach the transfer (else the cell proves nothing).
  if (IsAbsorbedOnce(cell.fault)) {
    bool fired = false;
    for (const sim::RequestRecord& request : unit.simulator().Requests()) {
      fired = fired || Contains(request.note, "(fault)");
    }
    EXPECT_TRUE(fired) << "the fault never fired";
  }
  // Every wait of the protocol is bounded: the run ends by itself.
  ASSERT_EQ(r.signal, 0) << "the run did not end by itself\n" << r.out;
  EXPECT_LT(took, std::chrono::seconds(90)) << r.out;
  EXPECT_TRUE(e2e::NoChildLeft());
  e2e::ExpectRunClosed(box, cell.shows == nullptr ? "" : cell.shows);

  const bool partial = cell.exitCode == kPartial;
  const bool fatal = cell.shows != nullptr && cell.exitCode != 0 && !partial;
  EXPECT_EQ(WithoutMessage(e2e::ReadWholeFile(parameters)), text);
  EXPECT_EQ(Contains(e2e::ReadWholeFile(parameters), "\r\nMessage="), fatal || partial);
  if (partial) {
    EXPECT_TRUE(Contains(e2e::ReadWholeFile(parameters),
                         "\r\nMessage=Complete: some units could not be updated\r\n"));
  }
  if (cell.shows == nullptr) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "Fatal Error")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Unable to update")) << r.out;
    e2e::ExpectSameResult(e2e::ResultOf(box, unit), clean, true);
  } else {
    EXPECT_EQ(r.exit_code, fatal ? 2 : cell.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.out, cell.shows)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Success: all operations are complete")) << r.out;
    e2e::ExpectLogsWholeOrMarkedPartial(e2e::ExtractedLogs(box), clean.logs);
  }

  // The fault is gone (the line back): the next run completes the job, with no power cycle
  // even where the unit was left running its flash programmer.
  e2e::ClearFaults(unit);
  if (cell.action == Action::kVanish) {
    std::string error;
    ASSERT_TRUE(unit.simulator().Replug(&error)) << error;
  }
  if (cell.inProgrammer) {
    e2e::AwaitBusSettled(unit);
    EXPECT_TRUE(e2e::AwaitUnitIdle(unit));  // the flash work under way ends
    EXPECT_EQ(unit.simulator().Status(0).mode, sim::UnitMode::kProgrammer);
  }
  e2e::AwaitBusSettled(unit);
  std::vector<std::string> again_args = transfer.job.args;
  if (!transfer.job.parameters.empty()) again_args.push_back(parameters);
  const RunResult again = box.Run(again_args, "", 100000);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(Contains(again.out, "Restarting the unit's flash programmer left by an earlier run"),
            cell.inProgrammer)
      << again.out;
  EXPECT_FALSE(Contains(again.out, "power off and on")) << again.out;
  EXPECT_FALSE(Contains(again.out, "Unable to update")) << again.out;
  e2e::ExpectSameResult(e2e::ResultOf(box, unit), clean, false);
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.transfer) + "_" + info.param.fault;
}

INSTANTIATE_TEST_SUITE_P(Transfers, FaultMatrix, ::testing::ValuesIn(Cells()), CellName);

}  // namespace
