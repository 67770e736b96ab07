// A COM port on Windows: the device \\.\comN opened for overlapped I/O, with the line
// settings in its device control block, time-outs that make reads return at once, 20000-byte
// driver queues, and writes that run on in the background until they are waited for.
//
// Reads ask the driver how many bytes are queued and read only those, so that a read never
// stays pending: under Wine a read with "return at once" time-outs waits for a byte instead.
// The driver's line-error state is cleared by every such query; the error bits it returns
// are kept until the line errors are read (ClearErrors), so none is lost.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SerialDevice.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr DWORD kQueueSize = 20000;
// Slices of the waits, so that a recorded Ctrl-C ends the process within one of them.
constexpr DWORD kWaitSliceMs = 100;
// Re-check of the input queue while a wait for a received byte is armed (it ends at once when
// one arrives); without it, where the driver cannot signal, the queue is polled every 1 ms.
constexpr DWORD kArmedSliceMs = 20;
constexpr DWORD kPollSliceMs = 1;
// A read of bytes already queued ends at once; this only guards against a driver that keeps
// it waiting.
constexpr DWORD kQueuedReadWaitMs = 1000;

uint32_t LineErrorBits(DWORD errors) {
  uint32_t bits = 0;
  if ((errors & CE_FRAME) != 0) bits |= kLineFraming;
  if ((errors & CE_OVERRUN) != 0) bits |= kLineOverrun;
  if ((errors & CE_RXPARITY) != 0) bits |= kLineParity;
  if ((errors & CE_BREAK) != 0) bits |= kLineBreak;
  if ((errors & ~static_cast<DWORD>(CE_FRAME | CE_OVERRUN | CE_RXPARITY | CE_BREAK)) != 0) {
    bits |= kLineOther;
  }
  return bits;
}

// Sets the line settings in the port's device control block; the fields not named here stay
// as the driver reported them.
bool ApplyLineSettings(HANDLE handle, const SerialSettings& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(settings.baud_rate);
  dcb.ByteSize = 8;
  dcb.Parity = !settings.parity_on ? NOPARITY : (settings.even_parity ? EVENPARITY : ODDPARITY);
  dcb.StopBits = settings.stop_bits == 1 ? ONESTOPBIT : TWOSTOPBITS;
  dcb.fBinary = TRUE;
  dcb.fParity = settings.parity_on ? TRUE : FALSE;
  dcb.fOutxCtsFlow = settings.cts_flow ? TRUE : FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  return SetCommState(handle, &dcb) != FALSE;
}

// Errors of an open port that mean the device has gone (a USB adapter pulled out): the
// driver answers every later call with one of them.
bool GoneError(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NOT_READY || code == ERROR_ACCESS_DENIED ||
         code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_DEVICE_REMOVED;
}

// One overlapped operation: its record and the manual-reset event it signals. It stays at
// one address while the system may still write to it.
struct Operation {
  OVERLAPPED overlapped{};
  HANDLE event = nullptr;

  bool Create() {
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    overlapped.hEvent = event;
    return event != nullptr;
  }
  ~Operation() {
    if (event != nullptr) CloseHandle(event);
  }
};

class Win32SerialDevice final : public SerialDevice {
 public:
  Win32SerialDevice(HANDLE handle, const SerialSettings& settings)
      : handle_(handle), settings_(settings) {
    comm_wait_usable_ = SetCommMask(handle_, EV_RXCHAR) != FALSE;
  }

  ~Win32SerialDevice() override {
    for (auto& entry : writes_) Settle(*entry.second);
    if (comm_wait_pending_) {
      SetCommMask(handle_, 0);  // ends the pending wait
      Settle(*comm_wait_);
      comm_wait_pending_ = false;
    }
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    writes_.clear();
    // A wait the system has not given back is left allocated rather than freed under it.
    if (comm_wait_settled_) delete comm_wait_;
  }

  WriteStart StartWrite(const uint8_t* data, uint32_t size, int* write_id,
                        uint32_t* written) override {
    *written = 0;
    auto write = std::make_unique<Operation>();
    if (!write->Create()) {
      SetError(GetLastError());
      return WriteStart::kFailed;
    }
    if (WriteFile(handle_, data, size, nullptr, &write->overlapped)) {
      DWORD n = 0;
      GetOverlappedResult(handle_, &write->overlapped, &n, FALSE);
      *written = n;
      return WriteStart::kDone;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      SetError(error);
      return WriteStart::kFailed;
    }
    *write_id = next_id_++;
    writes_[*write_id] = std::move(write);
    return WriteStart::kPending;
  }

  WriteWait WaitWrite(int write_id, uint32_t wait_ms, uint32_t* transferred) override {
    *transferred = 0;
    auto it = writes_.find(write_id);
    if (it == writes_.end()) {
      SetError(ERROR_INVALID_HANDLE);
      return WriteWait::kWaitFailed;
    }
    Operation& write = *it->second;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      const ULONGLONG waited = GetTickCount64() - start;
      DWORD slice = kWaitSliceMs;
      if (wait_ms != kWaitForever) {
        slice = static_cast<DWORD>(
            std::min<ULONGLONG>(slice, waited >= wait_ms ? 0 : wait_ms - waited));
      }
      const DWORD result = WaitForSingleObject(write.event, slice);
      if (result == WAIT_OBJECT_0) break;
      if (result != WAIT_TIMEOUT) {
        SetError(GetLastError());
        return WriteWait::kWaitFailed;
      }
      CheckInterrupt();
      if (wait_ms != kWaitForever && GetTickCount64() - start >= wait_ms) {
        return WriteWait::kRunning;
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(handle_, &write.overlapped, &n, FALSE)) {
      const DWORD error = GetLastError();
      // A write ended by its time-out: the bytes that went are reported with it.
      if (error != ERROR_TIMEOUT && error != ERROR_SEM_TIMEOUT) {
        SetError(error);
        return WriteWait::kFailed;
      }
    }
    *transferred = n;
    return WriteWait::kEnded;
  }

  void FinishWrite(int write_id) override {
    auto it = writes_.find(write_id);
    if (it == writes_.end()) return;
    Settle(*it->second);
    writes_.erase(it);
  }

  long Read(uint8_t* buffer, uint32_t wanted) override {
    if (wanted == 0) return 0;
    DWORD queued = 0;
    if (!Queued(&queued)) return -1;
    const DWORD n = std::min<DWORD>(queued, wanted);
    if (n == 0) return 0;
    Operation read;
    if (!read.Create()) {
      SetError(GetLastError());
      return -1;
    }
    DWORD error = 0;
    if (!ReadFile(handle_, buffer, n, nullptr, &read.overlapped)) error = GetLastError();
    DWORD got = 0;
    if (error == 0 || error == ERROR_IO_PENDING) {
      if (WaitForSingleObject(read.event, kQueuedReadWaitMs) != WAIT_OBJECT_0) {
        CancelIoEx(handle_, &read.overlapped);  // bytes already read are still reported
      }
      error = GetOverlappedResult(handle_, &read.overlapped, &got, TRUE) ? 0 : GetLastError();
    }
    if (error == 0 || error == ERROR_HANDLE_EOF || error == ERROR_TIMEOUT ||
        error == ERROR_OPERATION_ABORTED) {
      return static_cast<long>(got);
    }
    SetError(error);
    return -1;
  }

  bool WaitForInput(uint32_t wait_ms) override {
    DWORD queued = 0;
    if (!Queued(&queued) || queued > 0) return true;  // a failure shows in the read
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      ArmCommWait();
      const ULONGLONG waited = GetTickCount64() - start;
      const ULONGLONG left = waited >= wait_ms ? 0 : wait_ms - waited;
      if (comm_wait_pending_) {
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(left, kArmedSliceMs));
        if (WaitForSingleObject(comm_wait_->event, slice) == WAIT_OBJECT_0) {
          DWORD ignored = 0;
          GetOverlappedResult(handle_, &comm_wait_->overlapped, &ignored, FALSE);
          comm_wait_pending_ = false;
        }
      } else if (left > 0) {
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(left, kPollSliceMs)));
      }
      CheckInterrupt();
      if (!Queued(&queued) || queued > 0) return true;
      if (GetTickCount64() - start >= wait_ms) return false;
    }
  }

  bool Purge() override {
    if (!PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
      SetError(GetLastError());
      return false;
    }
    return true;
  }

  bool ClearErrors(uint32_t* errors) override {
    DWORD state = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &state, &status)) {
      SetError(GetLastError());
      *errors = LineErrorBits(kept_errors_);
      kept_errors_ = 0;
      return false;
    }
    *errors = LineErrorBits(state | kept_errors_);
    kept_errors_ = 0;
    return true;
  }

  bool GetCts(bool* cts_on) override {
    *cts_on = false;
    DWORD status = 0;
    if (GetCommModemStatus(handle_, &status)) {
      *cts_on = (status & MS_CTS_ON) != 0;
      return true;
    }
    const DWORD error = GetLastError();
    // A port without modem lines (Wine on a pseudo-terminal) reads as CTS off.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return true;
    error_code_ = error;  // a failed status query alone does not mean the port has gone
    return false;
  }

  bool ChangeSettings(const SerialSettings& wanted) override {
    SerialSettings settings = wanted;
    settings.timeout_ms = settings_.timeout_ms;
    if (!ApplyLineSettings(handle_, settings)) {
      SetError(GetLastError());
      ApplyLineSettings(handle_, settings_);  // the port keeps its former line
      return false;
    }
    settings_ = settings;
    return true;
  }

  bool Lost() const override { return lost_; }

  int LastError() const override { return static_cast<int>(error_code_); }
  std::string LastErrorText() const override { return win32::Win32ErrorText(error_code_); }

 private:
  void SetError(DWORD code) {
    error_code_ = code;
    if (GoneError(code)) lost_ = true;
  }

  // The bytes in the driver's input queue; the line-error bits of the query are kept.
  bool Queued(DWORD* queued) {
    DWORD state = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &state, &status)) {
      SetError(GetLastError());
      return false;
    }
    kept_errors_ |= state;
    *queued = status.cbInQue;
    return true;
  }

  // Starts a wait for a received byte when none is running and the driver supports it.
  void ArmCommWait() {
    if (!comm_wait_usable_ || comm_wait_pending_) return;
    if (comm_wait_ == nullptr) {
      comm_wait_ = new Operation();
      if (!comm_wait_->Create()) {
        comm_wait_usable_ = false;
        return;
      }
    }
    ResetEvent(comm_wait_->event);
    comm_mask_ = 0;
    if (WaitCommEvent(handle_, &comm_mask_, &comm_wait_->overlapped)) return;  // already there
    if (GetLastError() == ERROR_IO_PENDING) {
      comm_wait_pending_ = true;
    } else {
      comm_wait_usable_ = false;  // poll the queue instead
    }
  }

  // Waits until the system has finished with a running operation (cancelling it).
  void Settle(Operation& operation) {
    if (WaitForSingleObject(operation.event, 0) == WAIT_OBJECT_0) return;
    CancelIoEx(handle_, &operation.overlapped);
    if (WaitForSingleObject(operation.event, kQueuedReadWaitMs) != WAIT_OBJECT_0 &&
        &operation == comm_wait_) {
      comm_wait_settled_ = false;
    }
  }

  HANDLE handle_;
  SerialSettings settings_;
  bool lost_ = false;
  std::map<int, std::unique_ptr<Operation>> writes_;
  int next_id_ = 1;
  DWORD kept_errors_ = 0;
  DWORD error_code_ = 0;
  Operation* comm_wait_ = nullptr;
  DWORD comm_mask_ = 0;
  bool comm_wait_usable_ = false;
  bool comm_wait_pending_ = false;
  bool comm_wait_settled_ = true;
};

void SetOpenError(SerialOpenError* error, DWORD code, bool configuring) {
  error->code = static_cast<int>(code);
  error->text = win32::Win32ErrorText(code);
  error->configuring = configuring;
}

}  // namespace

std::string SerialDevicePath(int port_number) {
  if (port_number < 1) return std::string();
  return "\\\\.\\com" + std::to_string(port_number);
}

std::unique_ptr<SerialDevice> OpenSystemSerialPort(int port_number,
                                                   const SerialSettings& settings,
                                                   SerialOpenError* error) {

  const std::string path = SerialDevicePath(port_number);
  if (path.empty()) {
    SetOpenError(error, ERROR_FILE_NOT_FOUND, false);
    return nullptr;
  }
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetOpenError(error, GetLastError(), false);
    return nullptr;
  }
  auto fail = [&]() -> std::unique_ptr<SerialDevice> {
    SetOpenError(error, GetLastError(), true);
    CloseHandle(handle);
    return nullptr;
  };

  if (!ApplyLineSettings(handle, settings)) return fail();

  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(handle, &timeouts)) return fail();
  const SerialTimeouts wanted = TimeoutsFor(settings.timeout_ms);
  timeouts.ReadIntervalTimeout = wanted.read_interval;
  timeouts.ReadTotalTimeoutMultiplier = wanted.read_total_multiplier;
  timeouts.ReadTotalTimeoutConstant = wanted.read_total_constant;
  timeouts.WriteTotalTimeoutMultiplier = wanted.write_total_multiplier;
  timeouts.WriteTotalTimeoutConstant = wanted.write_total_constant;
  if (!SetCommTimeouts(handle, &timeouts)) return fail();

  if (!SetupComm(handle, kQueueSize, kQueueSize)) return fail();
  PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  DWORD line_errors = 0;
  COMSTAT status{};
  ClearCommError(handle, &line_errors, &status);
  return std::make_unique<Win32SerialDevice>(handle, settings);
}

namespace {

// QueryDosDevice into a buffer that grows until the answer fits; empty on failure.
std::vector<char> QueryDosDevices(const char* name) {
  std::vector<char> buffer(16384);
  for (;;) {
    const DWORD n = QueryDosDeviceA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n != 0) {
      buffer.resize(n);
      return buffer;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::vector<SerialPortName> ListSerialPortNames() {
  std::vector<SerialPortName> ports;
  const std::vector<char> names = QueryDosDevices(nullptr);
  for (size_t at = 0; at < names.size() && names[at] != 0;) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const int number = ComNameNumber(name);
    if (number == 0) continue;
    const std::vector<char> target = QueryDosDevices(name);
    ports.push_back(SerialPortName{number, target.empty() ? std::string() : std::string(target.data())});
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortName& a, const SerialPortName& b) { return a.number < b.number; });
  return ports;
}

int HoldLockFile(const std::string& path, int* error) {
  // Shared with nobody but a deleter: another run's open fails with a sharing violation
  // while this handle is open, and the holder can delete the name before it lets go.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    win32::SetSystemErrorText(code);
    *error = code == ERROR_SHARING_VIOLATION ? EBUSY : code == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
  }
  const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDWR);
  if (file < 0) {
    CloseHandle(handle);
    *error = EMFILE;
    return -1;
  }
  *error = 0;
  return file;
}

void LetGoOfLockFile(int handle) {
  if (handle >= 0) _close(handle);
}

}  // namespace platform

}  // namespace firmcaster
