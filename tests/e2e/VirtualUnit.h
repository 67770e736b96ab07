// The virtual unit for end-to-end runs: a simulated bus on a pseudo-terminal published as
// COM<n> in a sandbox's device folder, answering on a thread of its own while the real
// program runs.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/BusFile.h"
#include "sim/Simulator.h"
#include "e2e/Harness.h"

namespace e2e {

// Bytes as upper-case hexadecimal digits, as a parameter file and the state dump write them.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A bus from sim/examples.
inline sim::Bus ExampleBus(const std::string& name) {
  sim::Bus bus;
  std::string error;
  if (!sim::LoadBus(std::string(SIM_EXAMPLES_DIR) + "/" + name, bus, error)) {
    ADD_FAILURE() << error;
  }
  return bus;
}

// A bus from bus-file text.
inline sim::Bus BusFromText(const std::string& text) {
  sim::Bus bus;
  std::string error;
  if (!sim::ParseBus(text, "test", bus, error)) ADD_FAILURE() << error;
  return bus;
}

// The virtual unit's own descriptors of its line must not leak into the program: a program
// holding a copy of the far end would never see the line go.
inline void KeepDescriptorsFromChildren() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

class VirtualUnit {
 public:
  VirtualUnit(const Sandbox& box, sim::Bus bus, int port = 1) {
    sim::SimulatorOptions options;
    options.linkPath = box.path("dev/com" + std::to_string(port));
    simulator_ = std::make_unique<sim::Simulator>(std::move(bus), options);
  }
  // Publishes the line; false with the reason when it cannot.
  bool Start(std::string* error) { return simulator_->Start(error); }
  sim::Simulator& simulator() { return *simulator_; }

  // The requests of one command (0x45 command code) heard by a unit (0: the unit on the
  // port).
  int CountRequests(uint8_t command, int unit = 0) const {
    int n = 0;
    for (const sim::RequestRecord& r : simulator_->Requests()) {
      if (r.noise || r.isp || r.unit != unit || r.bytes.size() < 4) continue;
      if (r.bytes[1] == 0x45 && r.bytes[3] == command) ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<sim::Simulator> simulator_;
};

// Waits until every unit on the bus is online again (a restart finishes).
inline bool AwaitBusSettled(VirtualUnit& unit, int limitMs = 8000) {
  return WaitUntil(
      [&] {
        for (size_t i = 0; i < unit.simulator().UnitCount(); ++i) {
          if (!unit.simulator().Status(i).online) return false;
        }
        return true;
      },
      limitMs, 50);
}

// Waits until a request heard from entry `from` of the unit's request log on carries the
// note (what the unit or a fault did with it: "not heard (fault)", "late by", "flash busy");
// false after the time limit.
inline bool AwaitRequestNote(VirtualUnit& unit, const std::string& note, size_t from = 0,
                             int timeout_ms = 20000) {
  return unit.simulator().WaitForNote(note, from, static_cast<uint32_t>(timeout_ms));
}

// Waits until no reply is under way any more: flash work the unit took on (or a late reply)
// has ended; false after the time limit.
inline bool AwaitUnitIdle(VirtualUnit& unit, int timeout_ms = 20000) {
  return WaitUntil([&] { return !unit.simulator().Replying(); }, timeout_ms);
}

// One item of a unit's state ("software", "boot_release", "serial", ...); index 0 is the
// unit on the port, then its remote units in bus-file order.
inline std::string StateItem(VirtualUnit& unit, const std::string& item, int index = 0) {
  std::istringstream lines(unit.simulator().StateText());
  const std::string head = "unit " + std::to_string(index) + " " + item + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(head, 0) == 0) return line.substr(head.size());
  }
  return "";
}

// MCU flash writes the flash programmer took (single, long, window blocks and commits).
inline int McuWrites(VirtualUnit& unit) {
  return unit.CountRequests(0x40) + unit.CountRequests(0x41) + unit.CountRequests(0x42) +
         unit.CountRequests(0x3A);
}

// The console output without the line that names the run log (it differs from run to run).
inline std::string WithoutLogFileLine(const std::string& out) {
  std::string result;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(start, end - start);
    // A long name continues on a line of its own, indented under the value.
    if (line.rfind("   LogFile         : ", 0) == 0) {
      start = end;
      while (start < out.size() && out.compare(start, 21, std::string(21, ' ')) == 0 &&
             out.compare(start, 22, std::string(21, ' ') + " ") != 0) {
        size_t next = out.find('\n', start);
        start = next == std::string::npos ? out.size() : next + 1;
      }
      continue;
    }
    result += line;
    start = end;
  }
  return result;
}

}  // namespace e2e

// Starts a virtual unit and ends the test when it cannot start.
#define START_UNIT(unit)                                    \
  do {                                                      \
    std::string start_error;                                \
    ASSERT_TRUE((unit).Start(&start_error)) << start_error; \
  } while (0)
