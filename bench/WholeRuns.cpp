#include "WholeRuns.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "QuillSub/testing/FatalTesting.h"
#include "platform/Platform.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Rpc.h"
#include "update/FieldUpdate.h"

using namespace firmcaster;

namespace bench {

bool RunFieldUpdate(bool firstUnitOnly) {
  Unit unit;
  FindUnit(unit);
  if (!ConnectToUnit(unit)) return false;
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  FieldUpdateUnit(unit, false, firstUnitOnly);
  ClosePort();
  return true;
}

bool AllUpToDate(paced::PacedPort& port) {
  auto upToDate = [](const sim::Unit& unit) {
    return unit.Online() && unit.Mode() == sim::UnitMode::kSoftware &&
           unit.SoftwareVersion() == 611 && unit.SoftwareRelease() == 4;
  };
  if (!upToDate(port.TheUnit())) return false;
  for (size_t i = 0; i < port.Line().RemoteCount(); ++i) {
    if (!upToDate(port.Line().RemoteUnit(i))) return false;
  }
  return true;
}

namespace {

// The units' connection rate (the program's default).
const int32_t kConnectionRate = RunSettingsRecord{}.InitialBaudRate;
// The time between the stop and the next run (the technician starts the program again); the
// unit goes on meanwhile (a flash programmer finishes the block it was writing).
constexpr uint64_t kBetweenRunsUs = 3'000'000;

// Where the first run is ended: a console text the program writes as the phase starts (empty:
// the start of the run) and how long into the phase, in line time.
struct Interruption {
  const char* name;
  const char* reached;
  uint64_t afterUs;
  bool powerCut;  // the power goes (and comes back) instead of the program being stopped
};

const Interruption kInterruptions[] = {
    {"stop in the search", "", 30'000, false},
    {"stop in the programmer download", "Downloading programmer...", 100'000, false},
    {"stop in the software write", "Updating Tolvenor software", 300'000, false},
    {"stop in the file writes", "Updating Tolvenor file", 50'000, false},
    {"stop in the reconnection", "restarting unit...", 100'000, false},
    {"power cut in the software write", "Updating Tolvenor software", 300'000, true},
};

// The program's stop (Ctrl-C), in the process: thrown out of the clock at the moment, through
// the program's code to the benchmark.
struct Stopped {};

// The paced line's clock that ends the run at a moment of its time.
class StoppingClock : public platform::Clock {
 public:
  explicit StoppingClock(paced::PacedPort& port) : port_(port) { platform::SetClock(this); }
  ~StoppingClock() override { platform::SetClock(&port_); }
  StoppingClock(const StoppingClock&) = delete;
  StoppingClock& operator=(const StoppingClock&) = delete;

  void StopAt(uint64_t us) { stopAtUs_ = us; }

  uint32_t TickCount() override {
    Check();
    return port_.TickCount();
  }
  void Sleep(uint32_t ms) override {
    Check();
    port_.Sleep(ms);
  }
  uint64_t PerformanceCounter() override {
    Check();
    return port_.PerformanceCounter();
  }
  uint64_t PerformanceFrequency() override { return port_.PerformanceFrequency(); }

 private:
  void Check() {
    if (port_.NowUs() < stopAtUs_) return;
    stopAtUs_ = std::numeric_limits<uint64_t>::max();
    throw Stopped{};
  }

  paced::PacedPort& port_;
  uint64_t stopAtUs_ = std::numeric_limits<uint64_t>::max();
};

void SetForFirstUnitOnly(int32_t rate) {
  RunSettings.YesToPrompts = true;
  RunSettings.FirstUnitOnly = true;
  RunSettings.ProgrammingBaudRate = rate;
}

// Calls back once the program's console has shown the text (which may come in pieces).
void WatchFor(const std::string& wanted, std::function<void()> reached) {
  auto seen = std::make_shared<std::string>();
  WatchConsole([=](const std::string& text) {
    if (seen->empty() && wanted.empty()) return;
    *seen += text;
    if (seen->find(wanted) != std::string::npos) {
      seen->clear();
      reached();
    } else if (seen->size() > 2 * wanted.size() + 200) {
      seen->erase(0, seen->size() - wanted.size());
    }
  });
}

// One -f run to its end; done when the unit runs 6.11r04 afterwards. A fatal end is caught:
// its text is the failure. asked: the run asked for a power cycle.
Measured MeasureFirstUnitOnly(PacedRun& run, int32_t rate, std::string& failure, bool& asked) {
  SetForFirstUnitOnly(rate);
  asked = false;
  WatchFor("please turn the unit power off and on", [&] { asked = true; });
  bool fatal = false;
  bool connected = true;
  Measured m = run.Measure([&] {
    fatal_testing::ScopedFatalThrow fatalThrows;
    try {
      connected = RunFieldUpdate(true);
      return connected;
    } catch (const fatal_testing::FatalEnd&) {
      fatal = true;
      return false;
    }
  });
  if (!connected) failure = "no unit found";
  WatchConsole(nullptr);
  if (fatal) {
    const std::string& kept = ConsoleKept();
    const size_t at = kept.rfind("Fatal Error: ");
    failure = at == std::string::npos ? "fatal error" : kept.substr(at, kept.find('\r', at) - at);
  }
  run.Port().Line().Advance(2'000'000);  // the unit's own restart after the run
  m.done = m.done && AllUpToDate(run.Port());
  return m;
}

// The first run, ended at the interruption; its line time up to there.
double RunUntil(PacedRun& run, int32_t rate, const Interruption& where) {
  SetForFirstUnitOnly(rate);
  StoppingClock clock(run.Port());
  const uint64_t startUs = run.Port().NowUs();
  // Lives as long as the watcher that sets it (to the end of the run).
  bool armed = false;
  if (*where.reached == 0) {
    clock.StopAt(startUs + where.afterUs);
  } else {
    WatchFor(where.reached, [&] {
      if (!armed) clock.StopAt(run.Port().NowUs() + where.afterUs);
      armed = true;
    });
  }
  try {
    fatal_testing::ScopedFatalThrow fatalThrows;
    RunFieldUpdate(true);
  } catch (const Stopped&) {
  } catch (const fatal_testing::FatalEnd&) {
  }
  WatchConsole(nullptr);
  ClosePort();
  const double seconds = static_cast<double>(run.Port().NowUs() - startUs) / 1e6;
  if (where.powerCut) {
    run.TheUnit().PowerCycle(run.Port().NowUs() / 1000);
  }
  run.Port().Line().Advance(kBetweenRunsUs);
  return seconds;
}

}  // namespace

std::vector<Recovery> RecoveryRuns(const sim::Bus& bus, int32_t rate) {
  double clean = 0;
  {
    PacedRun run(bus, kConnectionRate);
    std::string failure;
    bool asked = false;
    const Measured m = MeasureFirstUnitOnly(run, rate, failure, asked);
    clean = m.done ? m.lineSeconds : 0;
  }
  std::vector<Recovery> rows;
  for (const Interruption& where : kInterruptions) {
    Recovery row;
    row.interruption = where.name;
    row.rate = rate;
    row.cleanSeconds = clean;
    PacedRun run(bus, kConnectionRate);
    row.stoppedSeconds = RunUntil(run, rate, where);
    run.FreshRun(kConnectionRate);
    row.again = MeasureFirstUnitOnly(run, rate, row.failure, row.powerCycleAsked);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace bench
