// The simulated bus on a pseudo-terminal: the unit on the port and its remote units,
// answering the program on a thread of their own. Tests start one in-process; the
// tolvenor-sim program runs one until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusFile.h"
#include "Faults.h"
#include "Framing.h"
#include "LineSettings.h"
#include "Transport.h"
#include "Unit.h"

namespace sim {

// What a unit makes of bytes sent at line settings other than its own.
enum class NoiseMode {
  kDrop,    // lost, together with any part of a frame heard before them
  kGarble,  // heard as wrong byte values (and a reply sent at the wrong settings arrives
            // as wrong byte values)
};

struct SimulatorOptions {
  std::string linkPath;       // publish the line as this link (DIR/comN); empty: none
  bool pacing = false;        // bytes take their time on the line, both ways
  uint32_t turnaroundUs = 0;  // pause between a request and its reply
  NoiseMode noise = NoiseMode::kDrop;
  uint32_t idleFlushMs = 1000;  // a partial frame older than this is forgotten
  // Keep the request record in memory (tests read it); a long-running simulator that
  // only logs turns this off.
  bool keepRecords = true;
  // Receives one line per request record (the verbose request log); called on the
  // simulator's thread.
  std::function<void(const std::string&)> log;
};

// One entry of the request record: a frame a unit heard, bytes heard as noise, or bytes
// of the serial programming handshake.
struct RequestRecord {
  uint64_t timeMs = 0;         // since Start
  LineSettings settings;       // the line settings the bytes arrived at
  bool noise = false;          // line noise: the settings differ, or the unit is off the line
  bool isp = false;            // bytes heard by a blank chip
  std::vector<uint8_t> bytes;  // the request packet (no headers, no CRC), or the raw bytes
  bool lengthHeader = false;   // the request carried the length header
  int unit = -1;         // which unit took it: 0 the unit on the port, 1.. the remote units in
                         // bus order; -1 none
  bool replied = false;  // a reply went out on the line
  std::vector<uint8_t> reply;  // the bytes sent (headers, CRC and junk included)
  std::string note;            // why there was no reply, what a fault did
};

// One line of the verbose request log.
std::string FormatRecord(const RequestRecord& record);

class Simulator {
 public:
  explicit Simulator(Bus bus, SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Checks the bus, opens the line, publishes the link and starts the thread.
  bool Start(std::string* error = nullptr);
  // Stops the thread and removes the link. Also done by the destructor.
  void Stop();
  // After Stop: the line comes back (a USB adapter plugged in again) with the units as they
  // were left, on a new pseudo-terminal published under the same link.
  bool Replug(std::string* error = nullptr);

  // The path a program opens: the link when one was asked for, else the pty slave.
  std::string DevicePath() const;
  const std::string& SlavePath() const { return transport_.SlavePath(); }

  // The requests heard so far. A request whose reply is being sent is waited for, so a
  // client that has read a reply finds its request in the record.
  std::vector<RequestRecord> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` records exist; false after `timeoutMs`.
  bool WaitForRequests(size_t count, uint32_t timeoutMs) const;
  void ClearRequests();

  // Units are numbered as in RequestRecord::unit.
  size_t UnitCount() const { return units_.size(); }
  void SetFaults(size_t unit, std::vector<FaultRule> rules);
  // sim::Unit::Repair for the unit: its software takes, its record writes are made.
  void Repair(size_t unit);
  // The operator turns the unit off and on: flash work under way stops where it is, a reply
  // still waiting for flash work or a late reply is not sent, and the unit starts again as
  // after a ResetSystem (update files applied, then its software, or its boot loader when
  // no software runs; nothing when its boot loader is not whole).
  void PowerCycle(size_t unit);

  struct UnitStatus {
    bool online = false;
    UnitMode mode = UnitMode::kSoftware;
    LineSettings listening;
    uint32_t restarts = 0;
    // The update files the unit applied or refused at its starts, in order, and the
    // drive:number names of the refused ones ("1:259").
    std::vector<UpdateFileOutcome> updateFiles;
    std::vector<std::string> refusedUpdateFiles;
  };
  UnitStatus Status(size_t unit) const;
  // Whether a reply is under way: it waits for a unit's flash work (or its lateness) or goes
  // out on the line. A test waits for the work to end before it looks at what it left.
  bool Replying() const;
  // The records so far and a wait for one that carries a note, from entry `from` of the log
  // on: neither waits for a reply under way, so a test can follow a unit that is always
  // busy (late replies, slow flash) while it works.
  size_t RequestsSoFar() const;
  bool WaitForNote(const std::string& note, size_t from, uint32_t timeoutMs) const;
  // The bytes of the unit's strings EEPROM now (empty for no such unit).
  std::vector<uint8_t> Eeprom(size_t unit) const;
  // Bytes of the unit's MCU flash now (0xFF outside it; empty for no such unit).
  std::vector<uint8_t> McuFlash(size_t unit, uint32_t address, size_t count) const;
  // A copy of a unit's file, or nothing when it has no such file.
  std::optional<SimFile> File(size_t unit, uint8_t drive, uint16_t number) const;
  // A plain-text summary of every unit's state, one item a line (StateDump.h); the same
  // after Stop.
  std::string StateText() const;

 private:
  void Run();
  // Opens the line, publishes the link and starts the thread.
  bool OpenLine(std::string* error);
  uint64_t NowMs() const;
  int Route(uint8_t address) const;
  void ProcessBatch(std::vector<uint8_t>& bytes, const LineSettings& settings,
                    std::unique_lock<std::mutex>& lock);
  void Dispatch(Frame& frame, const LineSettings& settings, std::unique_lock<std::mutex>& lock);
  void DispatchProxied(Frame& frame, RequestRecord& record, std::unique_lock<std::mutex>& lock);
  std::vector<uint8_t> FrameReply(const Unit& unit, const std::vector<uint8_t>& packet,
                                  bool requestHadHeader) const;
  // Sends a reply at the unit's settings; false when the program's line no longer runs at
  // them, so the reply cannot arrive as sent.
  bool SendReply(const std::vector<uint8_t>& bytes, const LineSettings& settings,
                 std::string& note);
  void WaitForLine(const std::vector<uint8_t>& bytes, const LineSettings& settings);
  void AddRecord(RequestRecord record);
  void WaitForReplyRecorded(std::unique_lock<std::mutex>& lock) const;

  Bus bus_;
  SimulatorOptions options_;
  PtyTransport transport_;
  // The unit on the port, its remote units (1 to remoteCount_), then the unit behind a test
  // jig's proxy.
  std::vector<std::unique_ptr<Unit>> units_;
  size_t remoteCount_ = 0;
  std::unique_ptr<FrameFinder> framer_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lineFreeAt_;
  uint64_t lastBytesMs_ = 0;

  mutable std::mutex mutex_;  // units, records
  mutable std::condition_variable recordAdded_;
  std::condition_variable powerCycled_;  // PowerCycle: a reply waiting for its time is lost
  std::vector<RequestRecord> records_;
  // A reply is on its way out (the lock is released meanwhile): the request it answers is
  // recorded as soon as it is sent, and readers of the record wait for that.
  bool replying_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace sim
