#include "update/testing/PacedPort.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "platform/SerialDevice.h"

namespace firmcaster {

namespace paced {

namespace {

// How far a wait moves the line on per look at the input: a few bytes' time at the fastest
// rates, so a reply is noticed close to when it arrives.
constexpr uint64_t kStepUs = 5;

PacedPort* current = nullptr;

// The harness never blocks, so its wall time is its CPU time; the steady clock is read
// without a system call, which keeps the timing itself out of the program's share.
double HarnessSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the CPU time of a scope as the harness's.
class HarnessTime {
 public:
  explicit HarnessTime(PacedPort* port) : port_(port), start_(HarnessSeconds()) {}
  ~HarnessTime() { port_->AddHarnessCpu(HarnessSeconds() - start_); }
  HarnessTime(const HarnessTime&) = delete;
  HarnessTime& operator=(const HarnessTime&) = delete;

 private:
  PacedPort* port_;
  double start_;
};

sim::LineSettings LineOf(const platform::SerialSettings& settings) {
  return sim::LineSettings{static_cast<uint32_t>(settings.baud_rate), settings.stop_bits == 2,
                           settings.parity_on && settings.even_parity};
}

class PacedDevice : public platform::SerialDevice {
 public:
  PacedDevice(PacedPort* port, const platform::SerialSettings& settings)
      : port_(port), settings_(settings) {
    Apply(settings);
  }

  WriteStart StartWrite(const uint8_t* data, uint32_t size, int* write_id,
                        uint32_t*) override {
    HarnessTime harness(port_);
    port_->Line().Write(std::vector<uint8_t>(data, data + size));
    *write_id = next_id_++;
    pending_[*write_id] = Pending{size, port_->NowUs()};
    return WriteStart::kPending;
  }

  WriteWait WaitWrite(int write_id, uint32_t wait_ms, uint32_t* transferred) override {
    HarnessTime harness(port_);
    *transferred = 0;
    auto it = pending_.find(write_id);
    if (it == pending_.end()) return WriteWait::kWaitFailed;
    // Writes leave in the order they were started: this one is out once no more than the
    // bytes of the later writes are left.
    const uint64_t limitUs =
        it->second.startedUs +
        platform::WriteLimitMs(settings_.timeout_ms, it->second.size) * 1000;
    const uint64_t untilUs = wait_ms == platform::kWaitForever
                                 ? limitUs
                                 : std::min(limitUs, port_->NowUs() + uint64_t{wait_ms} * 1000);
    while (port_->Line().Unsent() > LaterBytes(write_id) && port_->NowUs() < untilUs) {
      port_->Line().Advance(Step(untilUs, false));
      Collect();
    }
    if (port_->Line().Unsent() <= LaterBytes(write_id)) {
      *transferred = it->second.size;
      return WriteWait::kEnded;
    }
    if (port_->NowUs() >= limitUs) return WriteWait::kEnded;  // held off too long: nothing sent
    return WriteWait::kRunning;
  }

  void FinishWrite(int write_id) override { pending_.erase(write_id); }

  long Read(uint8_t* buffer, uint32_t wanted) override {
    HarnessTime harness(port_);
    Collect();
    const uint32_t n = std::min<uint32_t>(wanted, static_cast<uint32_t>(input_.size()));
    for (uint32_t i = 0; i < n; ++i) {
      buffer[i] = input_.front();
      input_.pop_front();
    }
    return n;
  }

  bool WaitForInput(uint32_t wait_ms) override {
    HarnessTime harness(port_);
    const uint64_t untilUs = port_->NowUs() + uint64_t{wait_ms} * 1000;
    Collect();
    while (input_.empty() && port_->NowUs() < untilUs) {
      port_->Line().Advance(Step(untilUs, true));
      Collect();
    }
    return !input_.empty();
  }

  bool Purge() override {
    Collect();
    input_.clear();
    return true;
  }
  bool ClearErrors(uint32_t* errors) override {
    *errors = 0;
    return true;
  }
  bool GetCts(bool* cts_on) override {
    *cts_on = port_->Line().Cts();
    return true;
  }
  bool ChangeSettings(const platform::SerialSettings& settings) override {
    const int timeout_ms = settings_.timeout_ms;
    settings_ = settings;
    settings_.timeout_ms = timeout_ms;
    Apply(settings_);
    return true;
  }
  bool Lost() const override { return false; }
  int LastError() const override { return 0; }
  std::string LastErrorText() const override { return ""; }

 private:
  struct Pending {
    uint32_t size = 0;
    uint64_t startedUs = 0;
  };

  void Apply(const platform::SerialSettings& settings) {
    port_->Line().SetLine(LineOf(settings));
    port_->Line().SetCtsFlow(settings.cts_flow);
  }
  // How far a wait moves the line on at its next look: kStepUs, or as many whole steps as
  // pass before the line next changes (the same looks the wait would take step by step,
  // without the idle ones). `capped`: never beyond untilUs.
  uint64_t Step(uint64_t untilUs, bool capped) const {
    const uint64_t now = port_->NowUs();
    const uint64_t next = port_->Line().NextEventUs();
    uint64_t step = kStepUs;
    if (next > now + kStepUs) {
      const uint64_t target = std::min(next, untilUs);
      step = std::max(kStepUs, (target - now + kStepUs - 1) / kStepUs * kStepUs);
    }
    return capped ? std::min(step, untilUs - now) : step;
  }
  void Collect() {
    const std::vector<uint8_t> got = port_->Line().Read();
    input_.insert(input_.end(), got.begin(), got.end());
  }
  size_t LaterBytes(int write_id) const {
    size_t later = 0;
    for (auto it = pending_.upper_bound(write_id); it != pending_.end(); ++it) {
      later += it->second.size;
    }
    return later;
  }

  PacedPort* port_;
  platform::SerialSettings settings_;
  std::map<int, Pending> pending_;
  std::deque<uint8_t> input_;
  int next_id_ = 1;
};

std::unique_ptr<platform::SerialDevice> Open(int port_number,
                                             const platform::SerialSettings& settings,
                                             platform::SerialOpenError* error) {
  if (current == nullptr || port_number != 1) {
    *error = platform::SerialOpenError{platform::kErrorNotPresent,
                                       "The system cannot find the file specified.", false};
    return nullptr;
  }
  return std::make_unique<PacedDevice>(current, settings);
}

}  // namespace

// The units as a bus file would leave them: MCU types and line speeds filled in.
static sim::Bus Finished(sim::Bus bus) {
  std::string error;
  sim::FinishBus(bus, error);
  return bus;
}

PacedPort::PacedPort(const sim::UnitConfig& unit) : PacedPort(sim::Bus{unit, {}, {}, 1}) {}

PacedPort::PacedPort(const sim::Bus& bus) : line_(Finished(bus)) {}

PacedPort::~PacedPort() {
  if (!installed_) return;
  platform::SetSerialOpener(nullptr);
  platform::SetClock(nullptr);
  current = nullptr;
}

void PacedPort::Sleep(uint32_t ms) {
  HarnessTime harness(this);
  line_.Advance(uint64_t{ms} * 1000);
  sleptUs_ += uint64_t{ms} * 1000;
}

void PacedPort::Install() {
  current = this;
  installed_ = true;
  platform::SetSerialOpener(&Open);
  platform::SetClock(this);
}

}  // namespace paced

}  // namespace firmcaster
