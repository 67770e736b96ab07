// The program's COM1 as an in-process line to one virtual unit (sim::MemoryLine): bytes take
// their line time both ways, the unit's CTS is modelled (which a pseudo-terminal cannot
// carry), the remote units on its bus answer through it, and the process clock is the line's
// own virtual clock, so a transfer of minutes runs in moments and its time is the time it
// would take on the wire. For duplex tests and the benchmarks. Compiled in paced_port (testing/PacedPort.cpp), which links the
// virtual unit; nothing of the product links it.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/BusFile.h"
#include "sim/MemoryLine.h"
#include "platform/Platform.h"

namespace firmcaster {

namespace paced {

class PacedPort : public platform::Clock {
 public:
  explicit PacedPort(const sim::UnitConfig& unit);
  // The unit on the port with the remote units on its bus (a bus file's units).
  explicit PacedPort(const sim::Bus& bus);
  ~PacedPort() override;
  PacedPort(const PacedPort&) = delete;
  PacedPort& operator=(const PacedPort&) = delete;

  // Becomes COM1 and the process clock until destroyed.
  void Install();

  sim::MemoryLine& Line() { return line_; }
  sim::Unit& TheUnit() { return line_.TheUnit(); }
  uint64_t NowUs() const { return line_.NowUs(); }

  // CPU seconds spent moving the line and the simulated unit on (not the program's own).
  double HarnessCpuSeconds() const { return harnessCpu_; }
  void AddHarnessCpu(double seconds) { harnessCpu_ += seconds; }
  // Line time the program has spent in its own pauses (Sleep) so far.
  uint64_t SleptUs() const { return sleptUs_; }

  // platform::Clock: time moves with the line.
  uint32_t TickCount() override { return static_cast<uint32_t>(line_.NowUs() / 1000); }
  void Sleep(uint32_t ms) override;
  uint64_t PerformanceCounter() override { return line_.NowUs(); }
  uint64_t PerformanceFrequency() override { return 1000000; }

 private:
  sim::MemoryLine line_;
  bool installed_ = false;
  double harnessCpu_ = 0;
  uint64_t sleptUs_ = 0;
};

}  // namespace paced

}  // namespace firmcaster
