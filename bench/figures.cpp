// What the program achieves on the line, at 115200 and 921600 baud on the paced virtual line
// (8N2, 11 bits a byte) with a 1 ms unit turnaround, all through the program's own library in
// process, on the line's virtual clock:
//
//  - every way the program carries bulk data (MCU flash writes, the programmer download into
//    RAM, file writes, file reads, update files to a remote unit, the strings file): its
//    payload rate, its fraction of the raw line rate and of the mode's protocol bound (the
//    payload over the time the mode's own frames, acknowledgements and turnarounds must take);
//  - the whole direct update of one unit (-f, sim/examples/ta1-605.bus) and the whole update
//    of a bus (sim/examples/da2-bus.bus), from the search of the port to the last restart, in
//    seconds against the line time of the bytes they carried and the turnarounds of the
//    replies;
//  - the run after an interrupted -f update (a stop in each phase, a power cut in the
//    software write) against a clean -f run on the same unit, with no one turning the unit
//    off and on;
//  - the scan of COM1 to COM99 when no port is there;
//  - the program's CPU time against the line time (the line model and the simulated units
//    left out), and the peak memory of the whole process.
//
// It prints and judges nothing, so a slow machine never fails a build.
//
//   figures [KiB] [quick]    (the size of each transfer, default 256; quick: of the whole
//                             runs only the bus at 6.10 at 921600 baud and no recovery
//                             runs, as in the smoke test,
//                             whose line model takes minutes under the sanitizers for the
//                             LARGE records of the -f update)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BenchLine.h"
#include "Transfers.h"
#include "WholeRuns.h"
#include "protocol/LinkState.h"
#include "shell/RunSettings.h"

using namespace firmcaster;

namespace {

// A whole run of the program's main job on a bus file's units.
struct WholeRun {
  const char* name;
  const char* busFile;
  bool firstUnitOnly;
  int16_t software;  // the software every unit of the bus runs first; 0: the bus file's
};

const WholeRun kWholeRuns[] = {
    {"-f update of one unit (ta1-605.bus)", "sim/examples/ta1-605.bus", true, 0},
    {"bus update of three units (da2-bus.bus)", "sim/examples/da2-bus.bus", false, 0},
    {"the same bus, its units at 6.10", "sim/examples/da2-bus.bus", false, 610},
};

std::string SourcePath(const char* file) { return std::string(FIRMCASTER_SOURCE_DIR) + "/" + file; }

bench::Measured MeasureWholeRun(const WholeRun& whole, int32_t rate) {
  sim::Bus bus;
  std::string error;
  if (!sim::LoadBus(SourcePath(whole.busFile), bus, error)) {
    std::fprintf(stderr, "%s: %s\n", whole.busFile, error.c_str());
    return {};
  }
  if (whole.software != 0) {
    bus.unit.softwareVersion = whole.software;
    for (sim::UnitConfig& remote : bus.remotes) remote.softwareVersion = whole.software;
  }
  bench::PacedRun run(bus, RunSettingsRecord{}.InitialBaudRate);
  RunSettings.YesToPrompts = true;
  RunSettings.FirstUnitOnly = whole.firstUnitOnly;
  RunSettings.ProgrammingBaudRate = rate;
  bench::Measured m = run.Measure([&] { return bench::RunFieldUpdate(whole.firstUnitOnly); });
  // The units restart on their own after the run; what they come back with is the outcome.
  run.Port().Line().Advance(10'000'000);
  m.done = m.done && bench::AllUpToDate(run.Port());
  return m;
}

void PrintWholeHeader() {
  std::printf("%-40s %7s %8s %8s %8s %8s %8s %8s %7s\n", "run", "baud", "total s", "wire s",
              "to unit", "to PC", "replies", "paused", "CPU");
}

void PrintWhole(const WholeRun& whole, int32_t rate, const bench::Measured& m) {
  if (!m.done) {
    std::printf("%-40s %7d  FAILED: not every unit runs 6.11r04 afterwards\n", whole.name, rate);
    return;
  }
  const double toUnit = m.traffic.programUs / 1e6;
  const double toPc = m.traffic.unitUs / 1e6;
  std::printf("%-40s %7d %8.2f %8.2f %8.2f %8.2f %8llu %8.2f %6.2f%%\n", whole.name, rate,
              m.lineSeconds, toUnit + toPc, toUnit, toPc,
              static_cast<unsigned long long>(m.traffic.replies), m.pausedSeconds,
              100.0 * m.cpuSeconds / m.lineSeconds);
}

void PrintRecoveryHeader() {
  std::printf("%-40s %7s %8s %8s %8s %8s %8s  %s\n", "-f update of ta1-605.bus after a", "baud",
              "clean s", "first s", "again s", "over s", "paused", "power cycle asked");
}

void PrintRecovery(const bench::Recovery& row) {
  if (!row.again.done) {
    std::printf("%-40s %7d %8.2f %8.2f  FAILED: %s (after %.2f s)\n", row.interruption.c_str(),
                row.rate, row.cleanSeconds, row.stoppedSeconds,
                row.failure.empty() ? "the unit does not run 6.11r04 afterwards"
                                    : row.failure.c_str(),
                row.again.lineSeconds);
    return;
  }
  std::printf("%-40s %7d %8.2f %8.2f %8.2f %8.2f %8.2f  %s\n", row.interruption.c_str(),
              row.rate, row.cleanSeconds, row.stoppedSeconds, row.again.lineSeconds,
              row.again.lineSeconds - row.cleanSeconds, row.again.pausedSeconds,
              row.powerCycleAsked ? "yes" : "no");
}

// A scratch folder for the lock files and the recorded port of the whole runs.
class ScratchFolder {
 public:
  ScratchFolder() {
    char folder[] = "/tmp/firmcaster-figures-XXXXXX";
    if (mkdtemp(folder) != nullptr) root_ = folder;
    std::filesystem::create_directories(root_ + "/lock");
    std::filesystem::create_directories(root_ + "/config");
    setenv("TOLVENORLOCKDIR", (root_ + "/lock").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  const int kib = argc > 1 ? std::max(1, atoi(argv[1])) : 256;
  const uint32_t payload = static_cast<uint32_t>(kib) * 1024;
  const bool quick = argc > 2 && std::string(argv[2]) == "quick";
  bench::StartBench();
  setenv("TOLVENORSAMPLEDATA", "1", 1);  // the catalogue's sample images may be written

  // The scan first: it runs on the real clock and the real device folder.
  const bench::ScanCost scan = bench::MeasureScan(argc > 1 ? 5 : 20);
  ScratchFolder scratch;

  std::printf(
      "Firmcaster on the paced virtual line: 8N2 (11 bits a byte), unit turnaround %.0f ms, "
      "%u KiB transfers\n\n",
      bench::kTurnaroundUs / 1000.0, payload / 1024);
  bench::PrintRowHeader();
  double lineSeconds = 0;
  double cpuSeconds = 0;
  for (const int32_t rate : {115200, 921600}) {
    std::vector<bench::Row> rows;
    for (const auto& rowsOf :
         {bench::McuWriteRows, bench::ProgrammerRows, bench::FileRows, bench::StringsRows}) {
      for (const bench::Row& row : rowsOf(rate, payload)) rows.push_back(row);
    }
    for (const bench::Row& row : rows) {
      bench::PrintRow(row);
      lineSeconds += row.measured.lineSeconds;
      cpuSeconds += row.measured.cpuSeconds;
    }
  }

  std::printf("\n");
  PrintWholeHeader();
  for (const WholeRun& whole : kWholeRuns) {
    if (quick && whole.software == 0) continue;
    for (const int32_t rate : {115200, 921600}) {
      if (quick && rate != 921600) continue;
      const bench::Measured m = MeasureWholeRun(whole, rate);
      PrintWhole(whole, rate, m);
      lineSeconds += m.lineSeconds;
      cpuSeconds += m.cpuSeconds;
    }
  }

  // The run after each interruption of the -f update; left out of the quick run, as the
  // whole -f runs are.
  if (!quick) {
    std::printf("\n");
    PrintRecoveryHeader();
    sim::Bus bus;
    std::string error;
    if (!sim::LoadBus(SourcePath("sim/examples/ta1-605.bus"), bus, error)) {
      std::fprintf(stderr, "ta1-605.bus: %s\n", error.c_str());
    }
    for (const int32_t rate : {115200, 921600}) {
      for (const bench::Recovery& row : bench::RecoveryRuns(bus, rate)) {
        PrintRecovery(row);
        lineSeconds += row.again.lineSeconds;
        cpuSeconds += row.again.cpuSeconds;
      }
    }
  }

  std::printf("\n");
  if (scan.measured) {
    std::printf(
        "scan of COM1-COM99, none present: median %.3f ms, best %.3f ms (%d scans); "
        "%.4f of one %d ms reply limit, %.5f of the check of one silent port (%.0f ms)\n",
        scan.medianMs, scan.bestMs, scan.scans, scan.medianMs / scan.replyLimitMs,
        scan.replyLimitMs, scan.medianMs / scan.silentPortMs, scan.silentPortMs);
  } else {
    std::printf("scan of COM1-COM99: not measured (%s)\n", scan.error.c_str());
  }
  std::printf("CPU: %.2f%% of one core over %.1f s of line time\n",
              lineSeconds > 0 ? 100.0 * cpuSeconds / lineSeconds : 0.0, lineSeconds);
  // The program's own peak memory: its executable on a pseudo-terminal to the virtual unit
  // program, in the update of the bus and in the -f update.
  for (const auto& [busFile, options] :
       {std::pair<const char*, std::vector<std::string>>{"sim/examples/da2-bus.bus", {"-y"}},
        {"sim/examples/ta1-605.bus", {"-f", "-y"}}}) {
    const bench::ProgramRun program =
        bench::RunProgram(FIRMCASTER_PROGRAM, FIRMCASTER_SIMULATOR, SourcePath(busFile), options);
    std::string command = "firmcaster";
    for (const std::string& option : options) command += " " + option;
    if (!program.ran) {
      std::printf("peak memory of %s: not measured (%s)\n", command.c_str(), program.error.c_str());
    } else {
      std::printf("peak memory of %s on %s: %.1f MB (exit code %d, %.2f s CPU in %.1f s)\n",
                  command.c_str(), busFile, program.peakMemoryMb, program.exitCode,
                  program.cpuSeconds, program.wallSeconds);
    }
  }
  std::printf(
      "peak memory of this benchmark (program library, virtual units, line model): "
      "%.1f MB\n",
      bench::PeakMemoryMb());
  bench::TableComplete();
  return 0;
}
