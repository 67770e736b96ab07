// The serial-port half of the operating-system seam: one open COM port with writes that are
// started and waited for later, and reads that return at once with what has arrived.
//
// Error codes use the Windows numbering on every system, so that the layers above print the
// same messages everywhere: 2 not present, 5 access denied and 32 sharing violation (held by
// another program), 87 unsupported setting (a baud rate the driver refuses), 1314 a port the
// user may not open (no permission: on Linux, not in the group of the device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace firmcaster {

namespace platform {

constexpr int kErrorNotPresent = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorNoPermission = 1314;
constexpr int kErrorNotASerialDevice = 1;  // a device or file that takes no line settings

// A wait without a time limit (the write time limit still ends every write).
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

struct SerialSettings {
  int32_t baud_rate = 19200;
  int stop_bits = 2;  // 1 or 2
  bool parity_on = false;
  bool even_parity = false;  // even when parity_on, odd otherwise
  bool cts_flow = false;     // CTS output flow control
  int timeout_ms = 0;        // read/write time-out class; the program always passes 0
};

// The port's time-outs in ms for a time-out class. A read interval of 0xFFFFFFFF with no
// read total makes reads return at once with what is there. A write may take
// write_total_constant + write_total_multiplier * its length before it ends short.
struct SerialTimeouts {
  uint32_t read_interval = 0;
  uint32_t read_total_multiplier = 0;
  uint32_t read_total_constant = 0;
  uint32_t write_total_multiplier = 0;
  uint32_t write_total_constant = 0;
};

constexpr SerialTimeouts TimeoutsFor(int timeout_ms) {
  SerialTimeouts t;
  t.read_total_multiplier = 0;
  t.write_total_multiplier = 1;
  if (timeout_ms <= 0) {
    t.read_interval = 0xFFFFFFFFu;
    t.read_total_constant = 0;
    t.write_total_constant = 1000;
  } else if (timeout_ms <= 25) {
    t.read_total_constant = 25;
    t.write_total_constant = 1000;
  } else if (timeout_ms <= 1000) {
    t.read_total_constant = static_cast<uint32_t>(timeout_ms);
    t.write_total_constant = 1000;
  } else {
    t.read_total_constant = static_cast<uint32_t>(timeout_ms);
    t.write_total_constant = static_cast<uint32_t>(timeout_ms);
  }
  return t;
}

// How long a write of size bytes may run before it ends short (held CTS).
constexpr uint64_t WriteLimitMs(int timeout_ms, uint32_t size) {
  const SerialTimeouts t = TimeoutsFor(timeout_ms);
  return uint64_t{t.write_total_constant} + uint64_t{t.write_total_multiplier} * size;
}

// Line-error bits reported by ClearErrors.
enum LineError : uint32_t {
  kLineFraming = 1u << 0,
  kLineOverrun = 1u << 1,
  kLineParity = 1u << 2,
  kLineBreak = 1u << 3,
  kLineOther = 1u << 4,
};

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  enum class WriteStart { kDone, kPending, kFailed };
  // Starts writing size bytes, which the caller keeps unchanged until the write has been
  // finished with (FinishWrite). kDone: the write ended at once (*written says how many
  // bytes it transferred); kPending: *write_id names the running write; kFailed: see
  // LastError.
  virtual WriteStart StartWrite(const uint8_t* data, uint32_t size, int* write_id,
                                uint32_t* written) = 0;

  enum class WriteWait {
    kRunning,     // still running after the wait
    kEnded,       // ended; *transferred says how many bytes went (fewer: it timed out)
    kFailed,      // the write failed (see LastError)
    kWaitFailed,  // the wait itself failed: no such write
  };
  // Waits up to wait_ms (kWaitForever: until it ends) for a pending write. A write that
  // cannot drain (held CTS) ends after its write time limit with fewer bytes.
  virtual WriteWait WaitWrite(int write_id, uint32_t wait_ms, uint32_t* transferred) = 0;
  // Releases what a write held (its event); after this the id is invalid. A write that is
  // still running is cancelled first.
  virtual void FinishWrite(int write_id) = 0;

  // Reads up to wanted bytes that have already arrived; never waits. 0 when none, -1 on
  // failure (a peer that went away, see LastError).
  virtual long Read(uint8_t* buffer, uint32_t wanted) = 0;
  // Waits up to wait_ms for received bytes (or returns early where the driver cannot
  // signal them). True when bytes are known to be waiting.
  virtual bool WaitForInput(uint32_t wait_ms) = 0;

  // Aborts pending I/O and clears both queues.
  virtual bool Purge() = 0;
  // Reads and clears the line-error state (LineError bits), including errors the device
  // noticed while reading; false on failure.
  virtual bool ClearErrors(uint32_t* errors) = 0;
  // Modem status: the CTS line. A device without modem lines reads as CTS off (true
  // returned). False when the query failed.
  virtual bool GetCts(bool* cts_on) = 0;

  // Changes the line settings of the open port without letting go of it (the time-out
  // class stays). False when the driver refuses them (LastError 87 for a rate it cannot
  // run); the port then keeps running at its former settings.
  virtual bool ChangeSettings(const SerialSettings& settings) = 0;

  // True once the device has gone away while open (adapter unplugged, far end of the line
  // closed): every later operation on it fails.
  virtual bool Lost() const = 0;

  // The error code (Windows numbering) and system text of the last failure.
  virtual int LastError() const = 0;
  virtual std::string LastErrorText() const = 0;
};

// What a device the user may not open is like and who the user is (POSIX), so that the
// message can say what would help.
struct DeviceAccess {
  bool known = false;  // false: the device could not be looked at
  std::string path;
  std::string owner;  // the owner's name (its number when it has none)
  std::string group;  // the group's name (its number when it has none)
  unsigned mode = 0;  // the permission bits (07777)
  std::string user;   // the user the program runs as
  std::vector<std::string> user_groups;  // the groups the program runs with
  bool user_is_owner = false;
  bool user_in_group = false;    // the program runs with the device's group
  bool group_lists_user = false;  // the group list names the user in the device's group
};

// Why an open failed.
struct SerialOpenError {
  SerialOpenError() = default;
  SerialOpenError(int code_, std::string text_, bool configuring_)
      : code(code_), text(std::move(text_)), configuring(configuring_) {}
  int code = 0;              // Windows numbering
  std::string text;          // the system's message
  bool configuring = false;  // the device opened but refused the line settings
  DeviceAccess access;       // for kErrorNoPermission, when it could be found out
};

// Opens COM port N with the settings (8 data bits always; DTR and RTS held on). nullptr
// on failure, with the reason in *error. A port number below 1 is not present.
std::unique_ptr<SerialDevice> OpenSerialPort(int port_number, const SerialSettings& settings,
                                             SerialOpenError* error);

// Tests replace how ports are opened (an in-memory port); nullptr restores the system's.
using SerialOpener = std::unique_ptr<SerialDevice> (*)(int port_number,
                                                       const SerialSettings& settings,
                                                       SerialOpenError* error);
void SetSerialOpener(SerialOpener opener);
// The backend's own way of opening a port (what OpenSerialPort uses unless a test replaced it).
std::unique_ptr<SerialDevice> OpenSystemSerialPort(int port_number, const SerialSettings& settings,
                                                   SerialOpenError* error);

// The device path of COM port N: on POSIX $TOLVENORDEVDIR/comN when TOLVENORDEVDIR is set,
// else /dev/ttyS0-31 for COM1-32, /dev/ttyUSB0-31 for COM33-64, /dev/ttyACM0-31 for
// COM65-96 (empty: not present); on Windows \\.\comN. Empty for a number below 1.
std::string SerialDevicePath(int port_number);

// A COM port this computer has a device for, and what the number maps to: on POSIX the
// device path (with " -> " and the target of a symbolic link), on Windows the device name
// the system gives (\Device\Serial0).
struct SerialPortName {
  int number = 0;
  std::string device;
};
// The number of a device name "comN" or "COMN" (any letter case; N from 1 to 32767, no
// leading zero); 0 for any other name.
int ComNameNumber(const char* name);
// The COM ports with a device, by number: on POSIX the comN entries of TOLVENORDEVDIR when
// it is set, else the devices of the fixed ranges that are there (a serial port whose UART
// is not there is left out); on Windows the COM names the system knows. Whether a port
// opens is not tried here.
std::vector<SerialPortName> ListSerialPortNames();

// Takes a port's lock file: creates it (or empties one left behind) with owner read and
// write permission and holds it, locked, until LetGoOfLockFile: another process that tries
// to take it meanwhile fails with EBUSY in *error (flock on POSIX, no sharing on Windows).
// On POSIX an existing symbolic link of that name is refused rather than followed, so a
// link planted in a shared lock folder cannot make the program truncate another file. A
// handle, or -1 with an errno-style code in *error.
int HoldLockFile(const std::string& path, int* error);
// Lets go of a held lock file (delete it first: the name is then free at once).
void LetGoOfLockFile(int handle);

}  // namespace platform

}  // namespace firmcaster
