// tolvenor-sim: simulated Tolvenor units on a pseudo-terminal, published as a COM port.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusFile.h"
#include "Simulator.h"

namespace {

const char kUsage[] =
    "usage: tolvenor-sim --bus FILE --link DIR/comN [options]\n"
    "  --bus FILE          the units on the line (bus file, see the README)\n"
    "  --link PATH         publish the line as this link, e.g. /tmp/units/com1\n"
    "                      (the program then runs with TOLVENORDEVDIR=/tmp/units)\n"
    "  --verbose           print every request with its line settings and the reply\n"
    "  --record FILE       append the same request log to FILE\n"
    "  --pacing            bytes take their time on the line (start, 8 data, parity, 2 stop)\n"
    "  --turnaround-us N   pause N microseconds before each reply\n"
    "  --noise drop|garble bytes at the wrong line settings are lost (default) or garbled\n"
    "  --fault RULE        add a fault rule to the unit on the port, as a bus file's\n"
    "                      fault line does (repeatable), e.g. --fault 'powercut times 1 value 40'\n"
    "  --state FILE        when stopped, write every unit's state to FILE (one item a line),\n"
    "                      once the units are back on the line (at most 10 s)\n"
    "  --check             only read and check the bus file\n";

// Accepts a decimal number up to 4294967295. Empty text needs its own test, because strtoul stops
// at once and *end is 0 just as after a good number. For 12x, *end is the x and the text is
// refused. On failure value keeps its old content.
bool ParseUnsigned(const char* text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || v > 0xFFFFFFFFul) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Returns the exit code too, so main can report and leave in one statement.
int Fail(const std::string& message) {
  std::cerr << "tolvenor-sim: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string busPath;
  std::string recordPath;
  std::string statePath;
  bool verbose = false;
  bool checkOnly = false;
  sim::SimulatorOptions options;
  std::vector<sim::FaultRule> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--bus") {
      const char* v = value();
      if (v == nullptr) return Fail("--bus needs a file\n" + std::string(kUsage));
      busPath = v;
    } else if (arg == "--link") {
      const char* v = value();
      if (v == nullptr) return Fail("--link needs a path\n" + std::string(kUsage));
      options.linkPath = v;
    } else if (arg == "--record") {
      const char* v = value();
      if (v == nullptr) return Fail("--record needs a file\n" + std::string(kUsage));
      recordPath = v;
    } else if (arg == "--state") {
      const char* v = value();
      if (v == nullptr) return Fail("--state needs a file\n" + std::string(kUsage));
      statePath = v;
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--pacing") {
      options.pacing = true;
    } else if (arg == "--turnaround-us") {
      const char* v = value();
      if (v == nullptr || !ParseUnsigned(v, options.turnaroundUs)) {
        return Fail("--turnaround-us needs a number of microseconds");
      }
    } else if (arg == "--noise") {
      const char* v = value();
      if (v != nullptr && std::strcmp(v, "drop") == 0) {
        options.noise = sim::NoiseMode::kDrop;
      } else if (v != nullptr && std::strcmp(v, "garble") == 0) {
        options.noise = sim::NoiseMode::kGarble;
      } else {
        return Fail("--noise is drop or garble");
      }
    } else if (arg == "--fault") {
      const char* v = value();
      if (v == nullptr) return Fail("--fault needs a rule\n" + std::string(kUsage));
      std::string message;
      std::optional<sim::FaultRule> rule = sim::ParseFaultRule(v, message);
      if (!rule) return Fail("--fault: " + message);
      faults.push_back(*rule);
    } else if (arg == "--check") {
      checkOnly = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return Fail("unknown option " + arg + "\n" + kUsage);
    }
  }
  if (busPath.empty()) return Fail(std::string("--bus is required\n") + kUsage);

  sim::Bus bus;
  std::string error;
  if (!sim::LoadBus(busPath, bus, error)) return Fail(error);
  bus.unit.faults.insert(bus.unit.faults.end(), faults.begin(), faults.end());
  if (checkOnly) {
    std::cout << busPath << ": 1 unit on the port, " << bus.remotes.size() << " remote unit(s)\n";
    return 0;
  }
  if (options.linkPath.empty()) return Fail(std::string("--link is required\n") + kUsage);

  std::ofstream record;
  if (!recordPath.empty()) {
    record.open(recordPath, std::ios::app);
    if (!record) return Fail("cannot write " + recordPath);
  }
  options.keepRecords = false;  // the log is the record
  std::mutex logMutex;
  if (verbose || record.is_open()) {
    options.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      if (verbose) std::cout << line << std::endl;
      if (record.is_open()) record << line << std::endl;
    };
  }

  // The simulator's thread inherits the blocked signals; this thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::Simulator simulator(std::move(bus), options);
  if (!simulator.Start(&error)) return Fail(error);
  std::cout << "tolvenor-sim: " << simulator.DevicePath() << " -> " << simulator.SlavePath() << " ("
            << busPath << ")" << std::endl;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (!statePath.empty()) {
    // Units restarted by the last run may still be applying their update files: the state
    // is written once every unit is back on the line (at most 10 s; a unit that cannot
    // start never is).
    for (int waited = 0; waited < 10000; waited += 20) {
      bool all = true;
      for (size_t i = 0; i < simulator.UnitCount(); ++i) all = all && simulator.Status(i).online;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  simulator.Stop();
  if (!statePath.empty()) {
    std::ofstream state(statePath, std::ios::trunc);
    state << simulator.StateText();
    state.close();
    if (!state) return Fail("cannot write " + statePath);
  }
  std::cout << "tolvenor-sim: stopped" << std::endl;
  return 0;
}
