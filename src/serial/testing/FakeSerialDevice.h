// An in-memory COM port for tests of the serial, protocol and unit layers. The test decides
// what the far end answers (a responder called with every started write), which ports
// exist, are busy or refuse a rate, and whether writes finish at once, stay pending until
// waited for, or are held (CTS off). Waiting for input advances the installed
// platform::VirtualClock, so reply time limits run in virtual time; bytes can be set to
// arrive after a delay of virtual time.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SerialDevice.h"

namespace firmcaster {

namespace fake {

struct FakeLine {
  // What the far end does with bytes the program wrote; it may push replies.
  std::function<void(FakeLine& line, const std::vector<uint8_t>& bytes)> responder;
  std::deque<uint8_t> incoming;              // bytes waiting to be read
  std::vector<uint8_t> written;              // every byte the program wrote
  std::vector<std::vector<uint8_t>> writes;  // each started write
  platform::SerialSettings settings;         // the settings of the latest open
  std::vector<int32_t> open_rates;           // the rate of every successful open, in order
  int opens = 0;
  bool cts = false;
  bool cts_supported = true;
  bool fail_cts_query = false;  // the modem-status query fails
  uint32_t line_errors = 0;     // reported (and cleared) by ClearErrors
  bool writes_pending = false;  // writes stay pending until waited for
  bool hold_writes = false;     // pending writes do not drain (CTS held off): a
                                // timed wait runs out, an endless one ends after
                                // the write time limit with no byte sent
  bool fail_writes = false;
  bool fail_reads = false;
  bool fail_purge = false;
  bool gone = false;  // the device went away: reads and writes fail, the device is lost
  std::vector<platform::SerialSettings> setting_changes;  // settings changed on the open port

  struct Arrival {
    uint32_t due = 0;  // virtual tick count
    std::vector<uint8_t> bytes;
  };
  std::vector<Arrival> later;  // bytes still on their way, in order of arrival

  void Push(const std::vector<uint8_t>& bytes) {
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
  }
  // The bytes arrive delay_ms from now (after bytes pushed with a shorter delay).
  void PushAfter(uint32_t delay_ms, const std::vector<uint8_t>& bytes) {
    later.push_back(Arrival{platform::TickCount() + delay_ms, bytes});
    std::stable_sort(later.begin(), later.end(), [](const Arrival& a, const Arrival& b) {
      return static_cast<int32_t>(a.due - b.due) < 0;
    });
  }
  // Moves the bytes whose time has come into the input queue.
  void Deliver() {
    const uint32_t now = platform::TickCount();
    while (!later.empty() && static_cast<int32_t>(now - later.front().due) >= 0) {
      Push(later.front().bytes);
      later.erase(later.begin());
    }
  }
};

class FakeSerialDevice : public platform::SerialDevice {
 public:
  FakeSerialDevice(FakeLine* line, const std::vector<int32_t>* refused_rates)
      : line_(line), refused_rates_(refused_rates) {}

  WriteStart StartWrite(const uint8_t* data, uint32_t size, int* write_id,
                        uint32_t* written) override {
    if (line_->gone) {
      error_ = 109;
      return WriteStart::kFailed;
    }
    if (line_->fail_writes) {
      error_ = 1117;  // an I/O device error
      return WriteStart::kFailed;
    }
    std::vector<uint8_t> bytes(data, data + size);
    line_->written.insert(line_->written.end(), bytes.begin(), bytes.end());
    line_->writes.push_back(bytes);
    if (line_->responder) line_->responder(*line_, bytes);
    if (line_->writes_pending || line_->hold_writes) {
      *write_id = next_id_++;
      pending_[*write_id] = Pending{size, platform::TickCount()};
      return WriteStart::kPending;
    }
    *written = size;
    return WriteStart::kDone;
  }
  WriteWait WaitWrite(int write_id, uint32_t wait_ms, uint32_t* transferred) override {
    *transferred = 0;
    auto it = pending_.find(write_id);
    if (it == pending_.end()) return WriteWait::kWaitFailed;
    if (line_->hold_writes) {
      // A held write ends, with nothing sent, when its write time limit has passed.
      const uint32_t limit = static_cast<uint32_t>(
          platform::WriteLimitMs(line_->settings.timeout_ms, it->second.size));
      const uint32_t running = platform::TickCount() - it->second.started;
      const uint32_t left = running >= limit ? 0 : limit - running;
      if (wait_ms != platform::kWaitForever && wait_ms < left) {
        platform::Sleep(wait_ms);
        return WriteWait::kRunning;
      }
      platform::Sleep(left);
      return WriteWait::kEnded;
    }
    *transferred = it->second.size;
    return WriteWait::kEnded;
  }
  void FinishWrite(int write_id) override { pending_.erase(write_id); }

  long Read(uint8_t* buffer, uint32_t wanted) override {
    if (line_->fail_reads || line_->gone) {
      error_ = 109;  // the far end went away
      return -1;
    }
    line_->Deliver();
    uint32_t n = std::min<uint32_t>(wanted, static_cast<uint32_t>(line_->incoming.size()));
    for (uint32_t i = 0; i < n; ++i) {
      buffer[i] = line_->incoming.front();
      line_->incoming.pop_front();
    }
    return n;
  }
  bool WaitForInput(uint32_t wait_ms) override {
    if (line_->gone) return true;  // a hung-up line wakes the wait at once
    line_->Deliver();
    if (!line_->incoming.empty()) return true;
    if (!line_->later.empty()) {
      const uint32_t until = line_->later.front().due - platform::TickCount();
      if (until <= wait_ms) {
        platform::Sleep(until);
        line_->Deliver();
        return true;
      }
    }
    platform::Sleep(wait_ms);
    line_->Deliver();
    return !line_->incoming.empty();
  }
  bool Purge() override {
    if (line_->fail_purge) {
      error_ = 1117;
      return false;
    }
    line_->incoming.clear();
    return true;
  }
  bool ClearErrors(uint32_t* errors) override {
    *errors = line_->line_errors;
    line_->line_errors = 0;
    return true;
  }
  bool GetCts(bool* cts_on) override {
    *cts_on = false;
    if (line_->fail_cts_query) {
      error_ = 1117;
      return false;
    }
    *cts_on = line_->cts_supported && line_->cts;
    return true;
  }
  bool ChangeSettings(const platform::SerialSettings& settings) override {
    if (std::find(refused_rates_->begin(), refused_rates_->end(), settings.baud_rate) !=
        refused_rates_->end()) {
      error_ = platform::kErrorInvalidParameter;
      return false;
    }
    const int timeout_ms = line_->settings.timeout_ms;
    line_->settings = settings;
    line_->settings.timeout_ms = timeout_ms;
    line_->setting_changes.push_back(line_->settings);
    return true;
  }
  bool Lost() const override { return line_->gone; }
  int LastError() const override { return error_; }
  std::string LastErrorText() const override {
    if (error_ == 109) return "The pipe has been ended.";
    if (error_ == platform::kErrorInvalidParameter) return "The parameter is incorrect.";
    return "The request could not be performed because of an I/O device error.";
  }

 private:
  struct Pending {
    uint32_t size = 0;
    uint32_t started = 0;  // tick count when the write started
  };
  FakeLine* line_;
  const std::vector<int32_t>* refused_rates_;
  std::map<int, Pending> pending_;
  int next_id_ = 1;
  int error_ = 0;
};

// The ports of the fake machine: port number -> line, plus ports that are busy, fail to
// open or refuse a rate. Install with Install(); Uninstall() restores the system's ports.
class FakePorts {
 public:
  FakeLine& Add(int port) { return lines_[port]; }
  // The next `times` opens of the port fail as held by another program (-1: always).
  void SetBusy(int port, int times) { SetOpenError(port, platform::kErrorAccessDenied, times); }
  // The next `times` opens of the port fail with the error code (-1: always).
  void SetOpenError(int port, int code, int times) { failures_[port] = Failure{code, times}; }
  // The driver refuses the rate (the device opens, setting it fails with error 87).
  void RefuseRate(int32_t rate) { refused_rates_.push_back(rate); }
  FakeLine& Line(int port) { return lines_.at(port); }

  void Install() {
    current_ = this;
    platform::SetSerialOpener(&FakePorts::Open);
  }
  static void Uninstall() {
    current_ = nullptr;
    platform::SetSerialOpener(nullptr);
  }

 private:
  struct Failure {
    int code = 0;
    int times = 0;  // remaining failing opens; -1 = always
  };

  static std::string TextFor(int code) {
    switch (code) {
      case platform::kErrorNotPresent:
        return "The system cannot find the file specified.";
      case platform::kErrorAccessDenied:
        return "Access is denied.";
      case platform::kErrorSharingViolation:
        return "The process cannot access the file because it is being used by another "
               "process.";
      case platform::kErrorInvalidParameter:
        return "The parameter is incorrect.";
      case platform::kErrorNoPermission:
        return "Access denied (Permission denied)";
      default:
        return "A device attached to the system is not functioning.";
    }
  }

  static std::unique_ptr<platform::SerialDevice> Open(int port_number,
                                                      const platform::SerialSettings& settings,
                                                      platform::SerialOpenError* error) {
    FakePorts* self = current_;
    auto it = self->lines_.find(port_number);
    if (it == self->lines_.end()) {
      *error = platform::SerialOpenError{platform::kErrorNotPresent,
                                         TextFor(platform::kErrorNotPresent), false};
      return nullptr;
    }
    auto failure = self->failures_.find(port_number);
    if (failure != self->failures_.end() && failure->second.times != 0) {
      if (failure->second.times > 0) --failure->second.times;
      *error =
          platform::SerialOpenError{failure->second.code, TextFor(failure->second.code), false};
      if (failure->second.code == platform::kErrorNoPermission) {
        // A serial adapter of group dialout, the user not in it.
        platform::DeviceAccess& access = error->access;
        access.known = true;
        access.path = "/dev/ttyUSB0";
        access.owner = "root";
        access.group = "dialout";
        access.mode = 0660;
        access.user = "op";
        access.user_groups = {"op", "users"};
      }
      return nullptr;
    }
    if (std::find(self->refused_rates_.begin(), self->refused_rates_.end(), settings.baud_rate) !=
        self->refused_rates_.end()) {
      *error = platform::SerialOpenError{platform::kErrorInvalidParameter,
                                         TextFor(platform::kErrorInvalidParameter), true};
      return nullptr;
    }
    it->second.settings = settings;
    it->second.open_rates.push_back(settings.baud_rate);
    ++it->second.opens;
    return std::make_unique<FakeSerialDevice>(&it->second, &self->refused_rates_);
  }

  static inline FakePorts* current_ = nullptr;
  std::map<int, FakeLine> lines_;
  std::map<int, Failure> failures_;
  std::vector<int32_t> refused_rates_;
};

}  // namespace fake

}  // namespace firmcaster
