// A COM port on POSIX: a terminal device in raw mode, opened non-blocking and locked with
// flock so that a second program sees it as busy.
//
// Writes behave like overlapped writes: a write is started without blocking, and what the
// driver does not take at once stays queued (in order) and is handed over whenever the
// device is used again or waited on. A write has ended when its bytes have left the output
// queue, or when its write time limit has passed (1000 ms plus 1 ms per byte), so a line
// held by CTS never hangs the program. Reads return at once with what has arrived.
#include "platform/posix/PosixSerial.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SerialDevice.h"
#include "platform/posix/PosixInternal.h"

namespace firmcaster {

namespace platform {

namespace posix {

int WindowsErrorCode(int errno_code, bool opening) {
  switch (errno_code) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorNotPresent;
    case EIO:
      // Opening a serial device whose UART is absent fails with an I/O error.
      return opening ? kErrorNotPresent : 1117;  // ERROR_IO_DEVICE
    case EACCES:
    case EPERM:
      return kErrorNoPermission;
    case EBUSY:
    case EWOULDBLOCK:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOTTY:
      return kErrorNotASerialDevice;  // ERROR_INVALID_FUNCTION
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EPIPE:
      return 109;  // ERROR_BROKEN_PIPE
    case ECANCELED:
      return 995;  // ERROR_OPERATION_ABORTED
    case ETIMEDOUT:
      return 1460;  // ERROR_TIMEOUT
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace posix

namespace {

// Waits are cut into polls of at most this length.
constexpr uint64_t kLongestPollUs = 1000000;

uint64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SleepMicroseconds(uint64_t us) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(us / 1000000u);
  wait.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
  nanosleep(&wait, nullptr);  // a signal cuts it short; the caller checks
}

// Modem-control and counter queries that a device without them (a pseudo-terminal) answers
// with one of these codes read as "not available" rather than as a failure.
bool NotAvailable(int code) { return code == ENOTTY || code == EINVAL || code == ENOSYS; }

class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice(int fd, const SerialSettings& settings)
      : fd_(fd), timeout_class_(settings.timeout_ms), settings_(settings) {
    SetByteTime(settings);
    ReadCounters(&counters_);
  }

  ~PosixSerialDevice() override {
    // Bytes that cannot go (a held line) would otherwise keep close() waiting.
    if (HasRunningWrite() || OutputQueued() > 0) tcflush(fd_, TCOFLUSH);
    close(fd_);  // also releases the lock
    fd_ = -1;
  }

  WriteStart StartWrite(const uint8_t* data, uint32_t size, int* write_id,
                        uint32_t* written) override {
    *written = 0;
    if (size == 0) return WriteStart::kDone;
    Write write;
    write.id = next_id_++;
    write.bytes.assign(data, data + size);
    writes_.push_back(std::move(write));
    Pump();
    Write& w = writes_.back();
    if (w.state == State::kFailed) {
      SetError(w.error_code, w.error_text);
      writes_.pop_back();
      return WriteStart::kFailed;
    }
    if (w.state == State::kEnded) {
      *written = w.transferred;
      writes_.pop_back();
      return WriteStart::kDone;
    }
    *write_id = w.id;
    return WriteStart::kPending;
  }

  WriteWait WaitWrite(int write_id, uint32_t wait_ms, uint32_t* transferred) override {
    *transferred = 0;
    if (Find(write_id) == nullptr) {
      SetError(EBADF);
      return WriteWait::kWaitFailed;
    }
    const uint64_t start = NowMicroseconds();
    const uint64_t deadline =
        wait_ms == kWaitForever ? UINT64_MAX : start + uint64_t{wait_ms} * 1000;
    for (;;) {
      Pump();
      const Write* w = Find(write_id);
      if (w->state == State::kEnded) {
        *transferred = w->transferred;
        return WriteWait::kEnded;
      }
      if (w->state == State::kFailed) {
        SetError(w->error_code, w->error_text);
        return WriteWait::kFailed;
      }
      const uint64_t now = NowMicroseconds();
      if (now >= deadline) return WriteWait::kRunning;
      WaitForProgress(std::min(deadline - now, MicrosecondsToNextLimit(now)));
      CheckInterrupt();
    }
  }

  void FinishWrite(int write_id) override {
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
      if (it->id != write_id) continue;
      // A write given up while running: what the driver has not taken yet is dropped.
      writes_.erase(it);
      return;
    }
  }

  long Read(uint8_t* buffer, uint32_t wanted) override {
    if (wanted == 0) return 0;
    Pump();
    ssize_t got;
    do {
      got = read(fd_, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) {
      // Reads that never wait return nothing both when nothing has arrived and when the
      // line was hung up (the far end of a pseudo-terminal closed it); poll tells which.
      pollfd p{};
      p.fd = fd_;
      p.events = POLLIN;
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        SetError(EPIPE);
        lost_ = true;
        return -1;
      }
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetError(errno);
    return -1;
  }

  bool WaitForInput(uint32_t wait_ms) override {
    const uint64_t deadline = NowMicroseconds() + uint64_t{wait_ms} * 1000;
    bool room_reported_in_vain = false;
    for (;;) {
      const bool progress = Pump();
      if (progress) room_reported_in_vain = false;
      pollfd p{};
      p.fd = fd_;
      p.events = POLLIN;
      // While a write still has bytes the driver has not taken, wake up when it can take
      // more: the far end will not answer a request it has not fully received.
      const bool sending = HasUnsubmittedBytes();
      if (sending && !room_reported_in_vain) p.events |= POLLOUT;
      const uint64_t now = NowMicroseconds();
      uint64_t wait_us = deadline > now ? deadline - now : 0;
      // A driver that reports room it then does not give is polled in short steps.
      if (sending && room_reported_in_vain) wait_us = std::min<uint64_t>(wait_us, 1000);
      wait_us = std::min(wait_us, MicrosecondsToNextLimit(now));
      wait_us = std::min<uint64_t>(wait_us, kLongestPollUs);
      const int result = poll(&p, 1, static_cast<int>((wait_us + 999) / 1000));
      const int poll_error = result < 0 ? errno : 0;
      CheckInterrupt();
      if (result > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
      if (result > 0 && (p.revents & POLLOUT) != 0) room_reported_in_vain = !Pump();
      if (result < 0 && poll_error != EINTR) {
        SetError(poll_error);
        return true;  // the read that follows reports the failure
      }
      if (NowMicroseconds() >= deadline) return false;
    }
  }

  bool Purge() override {
    // Writes still running are aborted, as on Windows.
    for (Write& w : writes_) {
      if (w.state == State::kRunning) Fail(w, ECANCELED);
    }
    if (tcflush(fd_, TCIOFLUSH) != 0) {
      SetError(errno);
      return false;
    }
    return true;
  }

  bool ClearErrors(uint32_t* errors) override {
    *errors = 0;
    serial_icounter_struct now{};
    if (!ReadCounters(&now)) return true;  // no counters: no errors known
    if (now.frame != counters_.frame) *errors |= kLineFraming;
    if (now.overrun != counters_.overrun) *errors |= kLineOverrun;
    if (now.parity != counters_.parity) *errors |= kLineParity;
    if (now.brk != counters_.brk) *errors |= kLineBreak;
    if (now.buf_overrun != counters_.buf_overrun) *errors |= kLineOther;
    counters_ = now;
    return true;
  }

  bool GetCts(bool* cts_on) override {
    *cts_on = false;
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) == 0) {
      *cts_on = (lines & TIOCM_CTS) != 0;
      return true;
    }
    if (NotAvailable(errno)) return true;
    SetError(errno);
    return false;
  }

  bool ChangeSettings(const SerialSettings& wanted) override {
    SerialSettings settings = wanted;
    settings.timeout_ms = timeout_class_;
    const int failure = posix::ApplyLineSettings(fd_, settings);
    if (failure != 0) {
      SetError(failure);
      // A rate the driver came too far from may have been set: back to the former line.
      posix::ApplyLineSettings(fd_, settings_);
      return false;
    }
    settings_ = settings;
    SetByteTime(settings);
    return true;
  }

  bool Lost() const override { return lost_; }

  int LastError() const override { return error_code_; }
  std::string LastErrorText() const override { return error_text_; }

 private:
  enum class State { kRunning, kEnded, kFailed };
  struct Write {
    int id = 0;
    std::vector<uint8_t> bytes;
    size_t submitted = 0;       // bytes the driver has taken
    bool begun = false;         // its first byte has been offered to the driver
    uint64_t stream_start = 0;  // bytes taken by the driver before this write's first
    bool clock_started = false;
    uint64_t clock_start_us = 0;  // when it became the oldest running write
    State state = State::kRunning;
    uint32_t transferred = 0;
    int error_code = 0;
    std::string error_text;
  };

  Write* Find(int write_id) {
    for (Write& w : writes_) {
      if (w.id == write_id) return &w;
    }
    return nullptr;
  }

  bool HasRunningWrite() const {
    return std::any_of(writes_.begin(), writes_.end(),
                       [](const Write& w) { return w.state == State::kRunning; });
  }

  bool HasUnsubmittedBytes() const {
    return std::any_of(writes_.begin(), writes_.end(), [](const Write& w) {
      return w.state == State::kRunning && w.submitted < w.bytes.size();
    });
  }

  // Errors of an open device that mean it is no longer there.
  static bool GoneError(int errno_code) {
    return errno_code == EIO || errno_code == ENXIO || errno_code == ENODEV ||
           errno_code == EPIPE;
  }

  void SetError(int errno_code) {
    error_code_ = posix::WindowsErrorCode(errno_code, false);
    error_text_ = SystemErrorText(errno_code);
    if (GoneError(errno_code)) lost_ = true;
  }
  void SetError(int code, const std::string& text) {
    error_code_ = code;
    error_text_ = text;
  }

  void SetByteTime(const SerialSettings& settings) {
    // Start, data, parity and stop bits of one byte on the wire.
    const int bits = 1 + 8 + (settings.parity_on ? 1 : 0) + (settings.stop_bits == 1 ? 1 : 2);
    byte_time_us_ = settings.baud_rate > 0 ? uint64_t{1000000} * static_cast<uint64_t>(bits) /
                                                 static_cast<uint64_t>(settings.baud_rate)
                                           : 1000;
    if (byte_time_us_ == 0) byte_time_us_ = 1;
  }

  void Fail(Write& w, int errno_code) {
    if (GoneError(errno_code)) lost_ = true;
    w.state = State::kFailed;
    w.error_code = posix::WindowsErrorCode(errno_code, false);
    w.error_text = SystemErrorText(errno_code);
  }

  // Bytes taken by the driver that have not left it yet (0 where it cannot tell).
  uint64_t OutputQueued() const {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint64_t>(queued);
  }

  bool ReadCounters(serial_icounter_struct* counters) const {
    return ioctl(fd_, TIOCGICOUNT, counters) == 0;
  }

  // Hands queued bytes to the driver in order, ends the writes whose bytes have drained and
  // the oldest write when its time limit has passed. True when the driver took bytes.
  bool Pump() {
    bool progress = false;
    for (Write& w : writes_) {
      if (w.state != State::kRunning) continue;
      if (w.submitted == w.bytes.size()) continue;
      if (!w.begun) {
        w.begun = true;
        w.stream_start = submitted_total_;
      }
      bool blocked = false;
      while (w.submitted < w.bytes.size()) {
        const ssize_t n = write(fd_, w.bytes.data() + w.submitted, w.bytes.size() - w.submitted);
        if (n > 0) {
          w.submitted += static_cast<size_t>(n);
          submitted_total_ += static_cast<uint64_t>(n);
          progress = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          Fail(w, errno);
        }
        blocked = true;
        break;
      }
      if (blocked && w.state == State::kRunning) break;  // later writes wait their turn
    }

    const uint64_t drained = submitted_total_ - std::min(submitted_total_, OutputQueued());
    const uint64_t now = NowMicroseconds();
    bool oldest = true;
    for (Write& w : writes_) {
      if (w.state != State::kRunning) continue;
      if (w.begun && w.submitted == w.bytes.size() && drained >= w.stream_start + w.bytes.size()) {
        w.state = State::kEnded;
        w.transferred = static_cast<uint32_t>(w.bytes.size());
        continue;
      }
      if (!oldest) break;
      oldest = false;
      if (!w.clock_started) {
        w.clock_started = true;
        w.clock_start_us = now;
      }
      if (now - w.clock_start_us >= WriteLimitMs(timeout_class_, Size(w)) * 1000) {
        EndHeldWrites(drained);
        break;
      }
    }
    return progress;
  }

  // The oldest write ran out of time: the line is held. Every running write ends with the
  // bytes that did go, and what is still queued in the driver is dropped, as a write that
  // times out on Windows does not send its rest later.
  void EndHeldWrites(uint64_t drained) {
    for (Write& w : writes_) {
      if (w.state != State::kRunning) continue;
      w.state = State::kEnded;
      uint64_t went = 0;
      if (w.begun && drained > w.stream_start) went = drained - w.stream_start;
      w.transferred = static_cast<uint32_t>(std::min<uint64_t>(went, w.submitted));
    }
    tcflush(fd_, TCOFLUSH);
  }

  static uint32_t Size(const Write& w) { return static_cast<uint32_t>(w.bytes.size()); }

  uint64_t MicrosecondsToNextLimit(uint64_t now) const {
    for (const Write& w : writes_) {
      if (w.state != State::kRunning) continue;
      if (!w.clock_started) return 1000;
      const uint64_t end = w.clock_start_us + WriteLimitMs(timeout_class_, Size(w)) * 1000;
      return end > now ? end - now : 0;
    }
    return UINT64_MAX;
  }

  // Waits a little for a running write: until the driver can take more bytes, or about as
  // long as the queued bytes need on the wire.
  void WaitForProgress(uint64_t max_us) {
    if (max_us == 0) return;
    if (HasUnsubmittedBytes()) {
      pollfd p{};
      p.fd = fd_;
      p.events = POLLOUT;
      const uint64_t wait_us = std::min<uint64_t>(max_us, 10000);
      if (poll(&p, 1, static_cast<int>((wait_us + 999) / 1000)) > 0) {
        // The driver may report room it will not give (output stopped): do not spin.
        if (!Pump()) SleepMicroseconds(std::min<uint64_t>(max_us, 500));
      }
      return;
    }
    const uint64_t queued = OutputQueued();
    uint64_t wait_us = std::max<uint64_t>(queued * byte_time_us_ / 2, 100);
    SleepMicroseconds(std::min({wait_us, max_us, uint64_t{10000}}));
  }

  int fd_;
  int timeout_class_;
  SerialSettings settings_;
  bool lost_ = false;
  uint64_t byte_time_us_ = 1000;
  std::deque<Write> writes_;
  int next_id_ = 1;
  uint64_t submitted_total_ = 0;
  serial_icounter_struct counters_{};
  int error_code_ = 0;
  std::string error_text_;
};

std::string UserName(uid_t uid) {
  if (const struct passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const struct group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

// The device's owner, group and mode, and the user's groups: what the message of a port the
// user may not open is made of.
DeviceAccess LookAtDevice(const std::string& path) {
  DeviceAccess access;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return access;
  access.known = true;
  access.path = path;
  access.owner = UserName(st.st_uid);
  access.group = GroupName(st.st_gid);
  access.mode = static_cast<unsigned>(st.st_mode & 07777);
  const uid_t uid = geteuid();
  access.user = UserName(uid);
  access.user_is_owner = uid == st.st_uid;
  std::vector<gid_t> groups{getegid()};
  gid_t more[256];
  const int n = getgroups(256, more);
  for (int i = 0; i < n; ++i) {
    if (std::find(groups.begin(), groups.end(), more[i]) == groups.end()) groups.push_back(more[i]);
  }
  for (gid_t g : groups) {
    access.user_groups.push_back(GroupName(g));
    if (g == st.st_gid) access.user_in_group = true;
  }
  // A user added to the group after logging in is listed there but does not run with it.
  if (const struct passwd* p = getpwuid(uid)) {
    gid_t listed[256];
    int count = 256;
    if (getgrouplist(p->pw_name, p->pw_gid, listed, &count) >= 0) {
      for (int i = 0; i < count; ++i) access.group_lists_user |= listed[i] == st.st_gid;
    }
  }
  return access;
}

void SetOpenError(SerialOpenError* error, int errno_code, bool configuring) {
  error->code = posix::WindowsErrorCode(errno_code, !configuring);
  error->text = SystemErrorText(errno_code);
  error->configuring = configuring;
}

}  // namespace

std::string SerialDevicePath(int port_number) {
  if (port_number < 1) return std::string();
  const std::string folder = GetEnv("TOLVENORDEVDIR");
  if (!folder.empty()) {
    std::string path = posix::NativePath(folder);
    if (path.back() != '/') path += '/';
    return path + "com" + std::to_string(port_number);
  }
  struct Range {
    int first;
    const char* prefix;
  };
  static const Range kRanges[] = {{1, "/dev/ttyS"}, {33, "/dev/ttyUSB"}, {65, "/dev/ttyACM"}};
  for (const Range& r : kRanges) {
    if (port_number >= r.first && port_number < r.first + 32) {
      return r.prefix + std::to_string(port_number - r.first);
    }
  }
  return std::string();
}

std::unique_ptr<SerialDevice> OpenSystemSerialPort(int port_number,
                                                   const SerialSettings& settings,
                                                   SerialOpenError* error) {

  const std::string path = SerialDevicePath(port_number);
  if (path.empty()) {
    SetOpenError(error, ENOENT, false);
    return nullptr;
  }
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int open_errno = errno;
    SetOpenError(error, open_errno, false);
    if (open_errno == EACCES || open_errno == EPERM) {
      error->text = "Access denied (" + error->text + ")";
      error->access = LookAtDevice(path);
    }
    return nullptr;
  }
  // Another program that holds the lock has the port.
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    SetOpenError(error, EBUSY, false);
    close(fd);
    return nullptr;
  }
  const int failure = posix::ApplyLineSettings(fd, settings);
  if (failure != 0) {
    SetOpenError(error, failure, true);
    close(fd);
    return nullptr;
  }
  // DTR and RTS held on (a device without modem lines has nothing to set).
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  tcflush(fd, TCIOFLUSH);
  return std::make_unique<PosixSerialDevice>(fd, settings);
}

namespace {

// A serial port of the fixed ranges whose UART is not there: the kernel says so in sysfs
// (type 0, PORT_UNKNOWN). Opening one fails with an I/O error; this tells it without
// opening, also to a user who may not open the device.
bool UartMissing(const std::string& device) {
  const std::string name = device.substr(device.rfind('/') + 1);
  if (name.rfind("ttyS", 0) != 0) return false;
  FILE* file = std::fopen(("/sys/class/tty/" + name + "/type").c_str(), "r");
  if (file == nullptr) return false;
  int type = -1;
  const bool read = std::fscanf(file, "%d", &type) == 1;
  std::fclose(file);
  return read && type == 0;
}

// The device path, and where a symbolic link leads.
std::string DeviceWithTarget(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  return path + " -> " + std::string(target, static_cast<size_t>(n));
}

}  // namespace

std::vector<SerialPortName> ListSerialPortNames() {
  std::vector<int> numbers;
  const std::string folder = GetEnv("TOLVENORDEVDIR");
  if (!folder.empty()) {
    if (DIR* dir = opendir(posix::NativePath(folder).c_str())) {
      while (const struct dirent* entry = readdir(dir)) {
        if (const int n = ComNameNumber(entry->d_name)) numbers.push_back(n);
      }
      closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
  } else {
    for (int n = 1; n <= 96; ++n) numbers.push_back(n);
  }
  std::vector<SerialPortName> ports;
  for (int n : numbers) {
    const std::string path = SerialDevicePath(n);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || UartMissing(path)) continue;
    ports.push_back(SerialPortName{n, DeviceWithTarget(path)});
  }
  return ports;
}

int HoldLockFile(const std::string& path, int* error) {
  const std::string native = posix::NativePath(path);
  // The holder deletes the file before it lets go: a file locked after it was deleted is
  // not the lock any more, and the name is opened again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd;
    do {
      fd = open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    int locked;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      *error = errno == EWOULDBLOCK ? EBUSY : errno;
      close(fd);
      return -1;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) == 0 && lstat(native.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      if (ftruncate(fd, 0) != 0) {
        // An empty file is only tidier; the lock is what counts.
      }
      *error = 0;
      return fd;
    }
    close(fd);
  }
  *error = EBUSY;
  return -1;
}

void LetGoOfLockFile(int handle) {
  if (handle >= 0) close(handle);  // also releases the lock
}

}  // namespace platform

}  // namespace firmcaster
