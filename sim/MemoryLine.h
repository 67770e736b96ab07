// An in-memory serial line between a program and the simulated unit on its port (and the
// remote units on that unit's bus, which answer through it), on a virtual clock: bytes take their line time both ways, and the unit's CTS output is
// modelled, which a pseudo-terminal cannot carry. The unit holds CTS off while its flash is
// busy (slow flash) and when fault ctsdrop says so; a program that sends with CTS flow
// control holds its bytes meanwhile, one that does not overruns the unit and loses them.
// Replies carry no length header. Nothing runs on a thread: the caller moves the clock on.
// This is the unit's end of an in-process serial device for duplex tests and benchmarks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "BusFile.h"
#include "Framing.h"
#include "LineSettings.h"
#include "Unit.h"

namespace sim {

class MemoryLine {
 public:
  // The unit on the port, as FinishBus completes a bus file's unit (MCU type and rates).
  explicit MemoryLine(const UnitConfig& config, LineSettings programLine = {});
  // The unit on the port with the remote units on its bus, as FinishBus completes a bus
  // file. Remote units take the packets sent to them while the unit on the port runs its
  // software, as the simulator's do.
  explicit MemoryLine(const Bus& bus, LineSettings programLine = {});

  Unit& TheUnit() { return *units_[0]; }
  // Remote unit i (0 is the first remote unit of the bus).
  Unit& RemoteUnit(size_t i) { return *units_.at(i + 1); }
  size_t RemoteCount() const { return units_.size() - 1; }
  uint64_t NowUs() const { return nowUs_; }

  // The program's side of the line: its settings (as it reopens its port), and whether
  // its transmitter waits while CTS is off.
  void SetLine(const LineSettings& settings) { programLine_ = settings; }
  void SetCtsFlow(bool on) { ctsFlow_ = on; }
  // The unit's turnaround: the pause between a request heard (and its flash work done) and
  // the first byte of the reply.
  void SetTurnaroundUs(uint64_t us) { turnaroundUs_ = us; }
  // Bytes the program writes now; they leave one after another at line rate.
  void Write(const std::vector<uint8_t>& bytes);
  // Bytes the unit has sent that have arrived by now.
  std::vector<uint8_t> Read();
  // The unit's CTS output now.
  bool Cts() const { return CtsAt(nowUs_); }
  // Bytes written that have not yet gone out on the line.
  size_t Unsent() const { return out_.size(); }

  // Moves the clock on, delivering what the line carries meanwhile.
  void Advance(uint64_t us);
  // The earliest time from now on at which the line changes: the program's next byte starts
  // or the unit's next byte arrives (UINT64_MAX when nothing is on its way). Until then an
  // Advance delivers nothing, so a waiting caller may move the clock on that far at once.
  uint64_t NextEventUs() const;

  // What the line has carried so far: the bytes each way and their line time, and the
  // replies sent (each after the unit's turnaround).
  struct Traffic {
    uint64_t programBytes = 0;
    uint64_t programUs = 0;
    uint64_t unitBytes = 0;
    uint64_t unitUs = 0;
    uint64_t replies = 0;
  };
  const Traffic& Carried() const { return traffic_; }

 private:
  bool CtsAt(uint64_t us) const;
  // When CTS is on again at or after `us`.
  uint64_t CtsOnFrom(uint64_t us) const;
  void Deliver(uint8_t byte, uint64_t startUs, uint64_t atUs);
  void Answer(const Frame& frame, uint64_t atUs);

  // The unit that takes a packet sent to this address, or nullptr.
  Unit* Route(uint8_t address);

  std::vector<std::unique_ptr<Unit>> units_;  // the unit on the port, then its remote units
  Traffic traffic_;
  FrameFinder framer_;
  LineSettings programLine_;
  bool ctsFlow_ = true;
  uint64_t nowUs_ = 0;
  uint64_t turnaroundUs_ = 0;
  std::deque<uint8_t> out_;   // written by the program, not yet on the line
  uint64_t txFreeUs_ = 0;     // the program's transmitter is free from then on
  uint64_t busyUntilUs_ = 0;  // the unit is busy with its flash until then
  uint64_t replyFreeUs_ = 0;  // the unit's transmitter is free from then on
  struct Arriving {
    uint64_t atUs;
    uint8_t byte;
  };
  std::deque<Arriving> in_;  // sent by the unit, arriving at the program
};

}  // namespace sim
