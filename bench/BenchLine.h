// What the benchmarks share: the program's COM1 as the paced in-process line to the virtual
// unit (src/update/testing/PacedPort.h) with the run state set for it, the measurement of one
// transfer in line time and in the program's own CPU time (the line model and the simulated
// units left out), the table they print, and the port-scan measurement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/BusFile.h"
#include "sim/MemoryLine.h"
#include "update/testing/PacedPort.h"

using namespace firmcaster;

namespace bench {

// The unit's pause between a request and its reply.
constexpr uint64_t kTurnaroundUs = 1000;
// Start, 8 data and 2 stop bits: the line time of a byte.
constexpr double kBitsPerByte = 11.0;

inline double ByteSeconds(int32_t rate) { return kBitsPerByte / rate; }
inline double TurnaroundSeconds() { return kTurnaroundUs / 1e6; }

// CPU seconds of the whole process so far (user and system).
double CpuSeconds();
// Peak resident memory of the process so far, in MB.
double PeakMemoryMb();

// The seconds a transfer's own frames must take on the line, in blocks of `block` data bytes
// (the last one shorter): stop-and-wait sends a request, waits the turnaround and reads the
// acknowledgement before the next; a window keeps the forward line busy with requests while
// the acknowledgements come back the other way, so only the last acknowledgement and one
// turnaround add to the requests. head: a request's bytes besides its data; ack: an
// acknowledgement's bytes. Both with their CRC and any length header.
double StopAndWaitSeconds(uint64_t payload, uint32_t block, uint32_t head, uint32_t ack,
                          int32_t rate);
double WindowSeconds(uint64_t payload, uint32_t block, uint32_t head, uint32_t ack, int32_t rate);

// One measured run.
struct Measured {
  bool done = false;       // the unit ends up holding what was sent (or the job ended well)
  double lineSeconds = 0;  // time on the virtual clock of the line
  double cpuSeconds = 0;   // the program's own CPU time
  sim::MemoryLine::Traffic traffic;  // what the line carried meanwhile
  double pausedSeconds = 0;          // line time the program spent in its own pauses
};

// The program's COM1 on a paced line to these units, with a 1 ms turnaround, installed as
// the process's port and clock, and the run state of a fresh run (RunSettings, link state,
// remote-file state) set for it, the boot address 1 and the initial rate `rate`.
class PacedRun {
 public:
  PacedRun(const sim::Bus& bus, int32_t rate);
  explicit PacedRun(const sim::UnitConfig& unit, int32_t rate)
      : PacedRun(sim::Bus{unit, {}, {}, 1}, rate) {}
  ~PacedRun();
  PacedRun(const PacedRun&) = delete;
  PacedRun& operator=(const PacedRun&) = delete;

  paced::PacedPort& Port() { return *port_; }
  sim::Unit& TheUnit() { return port_->TheUnit(); }
  // Opens COM1 at the rate as the update engine finds it (8N2, reply limit the base one).
  bool Open(int32_t rate);
  // Runs the job and measures it; done is the job's result.
  Measured Measure(const std::function<bool()>& job);
  // The run state of a fresh run again (as the constructor sets it), on the same line and
  // units: the next run of the program after one that ended.
  void FreshRun(int32_t rate);

 private:
  std::unique_ptr<paced::PacedPort> port_;
};

// A line of the table.
struct Row {
  std::string mode;
  int32_t rate = 0;
  uint64_t payload = 0;  // data bytes carried
  Measured measured;
  double boundSeconds = 0;  // the mode's protocol bound for the payload
};
void PrintRowHeader();
void PrintRow(const Row& row);

// The start of a benchmark: the clock and string heap of the program, and a console that
// swallows the program's output while keeping the last of it, which is shown on standard
// error when the benchmark ends before TableComplete (a fatal error ends the process through
// the program's own exit path).
void StartBench();
void TableComplete();
// Sees every piece of text the program writes to its console while installed (nullptr:
// none).
void WatchConsole(std::function<void(const std::string& text)> watcher);
// The program's console output lately (the last few thousand characters).
const std::string& ConsoleKept();

// The scan of COM1 to COM99 when no port is there, set against the reply time limits any
// search spends anyway: one short reply limit, and the check of one port on which nothing
// answers (measured on a pseudo-terminal with nobody at the other end). Real clock and real
// device folder; run it before any paced line is installed.
struct ScanCost {
  bool measured = false;
  std::string error;
  int scans = 0;
  double medianMs = 0;
  double bestMs = 0;
  double silentPortMs = 0;
  int replyLimitMs = 0;
};
ScanCost MeasureScan(int scans);

// The program itself (a copy of its executable in a scratch folder, which takes its run log)
// run against the virtual unit program on a pseudo-terminal, as scripts/run.sh runs it: its
// exit code, its own peak memory and CPU time.
struct ProgramRun {
  bool ran = false;
  std::string error;
  int exitCode = -1;
  double peakMemoryMb = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};
ProgramRun RunProgram(const std::string& program, const std::string& simulator,
                      const std::string& busFile, const std::vector<std::string>& options);

}  // namespace bench
