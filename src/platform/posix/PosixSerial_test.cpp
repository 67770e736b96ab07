// The POSIX serial backend against real pseudo-terminals: the test holds the master side
// (the far end of the line) and publishes the slave as $TOLVENORDEVDIR/comN.
#include "platform/posix/PosixSerial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "platform/SerialDevice.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using platform::SerialDevice;
using platform::SerialOpenError;
using platform::SerialSettings;
using Bytes = std::vector<uint8_t>;

// A pseudo-terminal whose slave is linked as a COM port. The test keeps the slave open
// itself, so the line and its settings outlive the program's closes and reopens.
class PtyLine {
 public:
  // Builds the line in a fixed order: the slave can be opened only after grantpt and unlockpt, and
  // the link is made last, so comN appears only once there is a terminal behind it. O_NOCTTY on
  // both ends keeps the pseudo-terminal from becoming the test process's controlling terminal.
  explicit PtyLine(const fs::path& link) : link_(link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    char name[128] = {};
    ptsname_r(master_, name, sizeof name);
    // Non-blocking, so a read in Receive that finds nothing returns at once instead of holding the
    // test past its deadline.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A plain open without any claim on the port: the backend can still open the same slave while
    // this descriptor exists.
    hold_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(hold_, 0);
    fs::create_symlink(name, link);
  }
  // HangUp may already have run in the test; it leaves both descriptors at -1, so the second call
  // closes nothing. Removing link_ deletes the symbolic link itself, not the device it points to.
  ~PtyLine() {
    HangUp();
    fs::remove(link_);
  }

  int master() const { return master_; }
  int hold() const { return hold_; }

  // Closes the far end and the test's own slave descriptor, leaving the backend's as the only one
  // on a line that has lost its master. Safe to repeat because of the -1 marks.
  void HangUp() {
    if (master_ >= 0) close(master_);
    if (hold_ >= 0) close(hold_);
    master_ = hold_ = -1;
  }

  // Reads from the far end until n bytes have come or the time is up.
  Bytes Receive(size_t n, int timeout_ms) const {
    // The result may be longer than n, since each read takes up to a whole buffer, or shorter when
    // time runs out. Callers compare the full contents, so surplus bytes show up as a mismatch.
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buffer[4096];
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      // Polls in slices of 10 ms so that the deadline is checked again even when nothing arrives.
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t r = read(master_, buffer, sizeof buffer);
      // A failed read adds nothing and is not reported; the loop goes on until the time is up, and
      // the caller sees too few bytes.
      if (r > 0) got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }

  void Send(const std::string& text) const {
    // A failed ASSERT leaves only this function, not the test that called it. The master is
    // non-blocking, so a text the line cannot take whole fails here instead of blocking.
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  fs::path link_;
  // -1 means closed, for both descriptors.
  int master_ = -1;
  int hold_ = -1;
};

// Test data that shows loss or reordering. Steps of 13 alone would repeat every 256 bytes; the i /
// 251 term shifts each later stretch. With seed 4 the bytes start 4, 17, 30, and byte 256 is 5,
// not 4 again.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return bytes;
}

class PosixSerialTest : public ::testing::Test {
 protected:
  // Gives each test a device directory of its own, named by process id and test name, so that runs
  // side by side do not meet. Leftovers go first, because create_symlink fails on an existing
  // name. The variable must be set before a test opens a port.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("firmcaster-dev-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("TOLVENORDEVDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOLVENORDEVDIR");
    fs::remove_all(dir);
  }

  // The caller may leave out error; a local one then takes the details, which are dropped on
  // return.
  static std::unique_ptr<SerialDevice> Open(int port, const SerialSettings& settings,
                                            SerialOpenError* error = nullptr) {
    SerialOpenError ignored;
    return platform::OpenSerialPort(port, settings, error != nullptr ? error : &ignored);
  }
  // Only the rate is set; everything else keeps the defaults of SerialSettings, which several
  // expectations below depend on.
  static SerialSettings At(int32_t rate) {
    SerialSettings settings;
    settings.baud_rate = rate;
    return settings;
  }

  fs::path dir;
};

TEST_F(PosixSerialTest, FarEndSeesTheLineSettings) {
  struct Case {
    const char* name;
    SerialSettings settings;
    speed_t speed;
    bool two_stop_bits;
    bool parity_check;
    bool cts_flow;
  } cases[] = {
      {"19200 8N2", {19200, 2, false, false, false, 0}, B19200, true, false, false},
      {"9600 8E2", {9600, 2, true, true, false, 0}, B9600, true, true, false},
      {"115200 8N1 CTS", {115200, 1, false, false, true, 0}, B115200, false, false, true},
  };
  PtyLine line(dir / "com3");
  for (const Case& c : cases) {
    auto device = Open(3, c.settings);
    ASSERT_NE(device, nullptr) << c.name;
    termios t{};
    // On Linux, asking the master of a pseudo-terminal gives the settings of its slave, so this
    // reads what the backend set without going through the backend.
    ASSERT_EQ(tcgetattr(line.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.name;
    EXPECT_EQ((t.c_cflag & CSIZE), static_cast<tcflag_t>(CS8)) << c.name;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits) << c.name;
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity_check) << c.name;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts_flow) << c.name;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.name;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.name;
  }
}

TEST_F(PosixSerialTest, ReopeningChangesTheRateIncluding128000) {
  PtyLine line(dir / "com3");
  platform::posix::LineView view;
  // 128000 has no classic constant and is set as BOTHER, so the rate is compared as a number
  // through ReadLineSettings rather than with cfgetospeed. The device is destroyed at the end of
  // each round, which frees the port for the next open.
  for (int32_t rate : {19200, 115200, 128000, 921600}) {
    auto device = Open(3, At(rate));
    ASSERT_NE(device, nullptr) << rate;
    ASSERT_TRUE(platform::posix::ReadLineSettings(line.master(), &view));
    EXPECT_EQ(view.baud, static_cast<uint32_t>(rate));
  }
}

TEST_F(PosixSerialTest, SettingsChangeOnTheOpenPortWhichStaysHeld) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(19200));
  ASSERT_NE(device, nullptr);
  platform::posix::LineView view;
  SerialSettings settings = At(128000);
  settings.parity_on = true;
  settings.even_parity = true;
  settings.cts_flow = true;
  ASSERT_TRUE(device->ChangeSettings(settings));
  ASSERT_TRUE(platform::posix::ReadLineSettings(line.master(), &view));
  EXPECT_EQ(view.baud, 128000u);
  EXPECT_TRUE(view.input_check);
  EXPECT_TRUE(view.cts_flow);
  // At() does not touch the stop bits, and ApplyLineSettings sets CSTOPB for any value but 1, so
  // this also pins the default of SerialSettings.
  EXPECT_TRUE(view.two_stop_bits);
  // Never let go: another program still finds the port busy.
  SerialOpenError error;
  EXPECT_EQ(Open(3, At(19200), &error), nullptr);
  EXPECT_EQ(error.code, platform::kErrorSharingViolation);
  // Refused settings leave the former line in place.
  EXPECT_FALSE(device->ChangeSettings(At(0)));
  EXPECT_EQ(device->LastError(), platform::kErrorInvalidParameter);
  ASSERT_TRUE(platform::posix::ReadLineSettings(line.master(), &view));
  EXPECT_EQ(view.baud, 128000u);
  // Still usable.
  const uint8_t ping[2] = {0x01, 0x41};
  int id = -1;
  uint32_t written = 0;
  // Done or pending are both fine here; what counts is that the two bytes arrive at the far end.
  EXPECT_NE(device->StartWrite(ping, 2, &id, &written), SerialDevice::WriteStart::kFailed);
  EXPECT_EQ(line.Receive(2, 2000), (Bytes{0x01, 0x41}));
}

TEST_F(PosixSerialTest, PortTheUserMayNotOpenIsNoPermissionWithWhatTheDeviceIsLike) {
  // Root opens everything: the open is tried by a child that gave up root.
  const fs::path device = dir / "com6";
  // An empty regular file is enough: the open is meant to be refused before it matters whether
  // this is a terminal.
  std::ofstream(device) << "";
  // Giving the file to root needs root rights; without them the test ends here.
  ASSERT_EQ(chown(device.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(device.c_str(), 0660), 0);
  // The child must be able to enter the directory and look at the file, so that the refusal comes
  // from the file's own mode 0660.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // The child reports through its exit status, a different number for each failed check, which the
  // parent's last expectation prints. It leaves with _exit so that it does not run the exit
  // handlers or flush the buffers inherited from the parent.
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Without root the identity is left as it is.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(10);
    }
    SerialOpenError error;
    if (Open(6, At(19200), &error) != nullptr) _exit(11);
    if (error.code != platform::kErrorNoPermission) _exit(12);
    // The failure belongs to opening the device, not to setting up the line.
    if (error.configuring) _exit(13);
    if (error.text != "Access denied (Permission denied)") _exit(16);
    // What the advice is made of: the device and the user as the system has them.
    const platform::DeviceAccess& access = error.access;
    if (!access.known || access.path != device.string()) _exit(14);
    if (access.owner != "root" || access.group != "root" || access.mode != 0660) _exit(15);
    if (access.user_is_owner || access.user_in_group || access.group_lists_user) _exit(17);
    // setgroups emptied the supplementary list, so only the group from setgid is left.
    if (access.user_groups.size() != 1 || access.user.empty()) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PosixSerialTest, MissingPortsAreNotPresent) {
  fs::create_symlink(dir / "gone", dir / "com5");  // a line whose far end went away
  // Port 9 has no entry, port 5 is a link to nothing, and 0 and -2 are not port numbers; callers
  // get the same code for all of them.
  for (int port : {9, 5, 0, -2}) {
    SerialOpenError error;
    EXPECT_EQ(Open(port, At(19200), &error), nullptr) << port;
    EXPECT_EQ(error.code, platform::kErrorNotPresent) << port;
    EXPECT_FALSE(error.configuring) << port;
  }
}

TEST_F(PosixSerialTest, PortHeldByAnotherOpenIsBusyUntilClosed) {
  PtyLine line(dir / "com3");
  auto first = Open(3, At(19200));
  ASSERT_NE(first, nullptr);
  SerialOpenError error;
  EXPECT_EQ(Open(3, At(19200), &error), nullptr);
  EXPECT_EQ(error.code, platform::kErrorSharingViolation);
  // Destroying the device is what releases the port.
  first.reset();
  EXPECT_NE(Open(3, At(19200)), nullptr);
}

TEST_F(PosixSerialTest, FileThatIsNoSerialDeviceFailsWhileConfiguring) {
  std::ofstream(dir / "com8") << "not a tty";
  SerialOpenError error;
  EXPECT_EQ(Open(8, At(19200), &error), nullptr);
  // A regular file can be opened, so the failure comes afterwards; configuring lets the caller
  // tell this from a port that could not be opened.
  EXPECT_TRUE(error.configuring);
  EXPECT_EQ(error.code, 1);
  EXPECT_FALSE(error.text.empty());
}

TEST_F(PosixSerialTest, SmallWriteEndsAtOnceAndLargeWritesDrainInOrder) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(921600));
  ASSERT_NE(device, nullptr);

  const Bytes small = Pattern(50, 1);
  int id = -1;
  uint32_t written = 0;
  EXPECT_EQ(device->StartWrite(small.data(), 50, &id, &written), SerialDevice::WriteStart::kDone);
  EXPECT_EQ(written, 50u);
  EXPECT_EQ(line.Receive(50, 2000), small);

  // More than the line takes at once: the rest stays pending, and a later write queues
  // behind it.
  const Bytes big = Pattern(100000, 2);
  // Ten bytes would fit at once on an idle line; they must stay pending here because sending them
  // ahead of the big write would break the order.
  const Bytes tail = Pattern(10, 3);
  int big_id = -1;
  int tail_id = -1;
  ASSERT_EQ(device->StartWrite(big.data(), 100000, &big_id, &written),
            SerialDevice::WriteStart::kPending);
  ASSERT_EQ(device->StartWrite(tail.data(), 10, &tail_id, &written),
            SerialDevice::WriteStart::kPending);
  uint32_t transferred = 0;
  // A wait of 0 only asks for the state. Nobody reads the far end yet, so the big write cannot
  // have ended.
  EXPECT_EQ(device->WaitWrite(big_id, 0, &transferred), SerialDevice::WriteWait::kRunning);

  Bytes received;
  // Started only after the check above, since a reader would let the big write finish. It collects
  // both writes, 100000 + 10 bytes.
  std::thread far_end([&] { received = line.Receive(100010, 10000); });
  EXPECT_EQ(device->WaitWrite(big_id, platform::kWaitForever, &transferred),
            SerialDevice::WriteWait::kEnded);
  EXPECT_EQ(transferred, 100000u);
  EXPECT_EQ(device->WaitWrite(tail_id, platform::kWaitForever, &transferred),
            SerialDevice::WriteWait::kEnded);
  EXPECT_EQ(transferred, 10u);
  // The join must come before received is read, as the other thread writes it.
  far_end.join();
  Bytes expected = big;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(received, expected);
  device->FinishWrite(big_id);
  device->FinishWrite(tail_id);
  // FinishWrite gives up the id, so a later wait on it fails instead of reporting the old result.
  EXPECT_EQ(device->WaitWrite(big_id, 0, &transferred), SerialDevice::WriteWait::kWaitFailed);
}

TEST_F(PosixSerialTest, HeldOutputEndsTheWriteAfterItsLimit) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(19200));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(tcflow(line.hold(), TCOOFF), 0);  // the line takes nothing, as with CTS off
  const Bytes data = Pattern(10, 4);
  int id = -1;
  uint32_t written = 0;
  ASSERT_EQ(device->StartWrite(data.data(), 10, &id, &written), SerialDevice::WriteStart::kPending);
  // Starts at a value that cannot be the answer, so the 0 below proves that WaitWrite stored it.
  uint32_t transferred = 99;
  const auto start = std::chrono::steady_clock::now();
  // Even an endless wait returns, because the write has its own limit: 1000 + 10 × 1 = 1010 ms for
  // these 10 bytes. The check on the time taken asks for 1000 ms, slightly less.
  EXPECT_EQ(device->WaitWrite(id, platform::kWaitForever, &transferred),
            SerialDevice::WriteWait::kEnded);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(transferred, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(1000));  // 1000 ms + 1 ms per byte
  device->FinishWrite(id);

  // Nothing of the ended write goes out later.
  ASSERT_EQ(tcflow(line.hold(), TCOON), 0);
  EXPECT_EQ(device->StartWrite(data.data(), 3, &id, &written), SerialDevice::WriteStart::kDone);
  // Asks for 13 bytes, the 10 of the ended write plus the 3 new ones, so that leftovers would be
  // seen. When all is well only 3 come and Receive waits out its 200 ms.
  EXPECT_EQ(line.Receive(13, 200), Bytes(data.begin(), data.begin() + 3));
}

TEST_F(PosixSerialTest, ReadsReturnAtOnceWithWhatHasArrived) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(19200));
  ASSERT_NE(device, nullptr);
  uint8_t buffer[16];
  EXPECT_EQ(device->Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(device->WaitForInput(20));
  line.Send("abc");
  EXPECT_TRUE(device->WaitForInput(5000));
  // The text has no newline; it can be read at once only because ICANON is off.
  EXPECT_EQ(device->Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
}

TEST_F(PosixSerialTest, WaitingForInputSendsTheRestOfAPendingWrite) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(921600));
  ASSERT_NE(device, nullptr);
  const Bytes request = Pattern(60000, 5);
  int id = -1;
  uint32_t written = 0;
  ASSERT_EQ(device->StartWrite(request.data(), 60000, &id, &written),
            SerialDevice::WriteStart::kPending);
  // The far end answers only a complete request.
  std::thread far_end([&] {
    // The reply depends on the whole request, so WaitForInput has to keep writing while it waits.
    // If it only watched for input, both sides would wait until their time ran out.
    if (line.Receive(60000, 10000).size() == 60000) line.Send("ok");
  });
  EXPECT_TRUE(device->WaitForInput(10000));
  far_end.join();
  uint8_t buffer[4];
  EXPECT_EQ(device->Read(buffer, sizeof buffer), 2);
}

TEST_F(PosixSerialTest, LineWithoutModemLinesOrCountersReadsAsCtsOffAndNoErrors) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(19200));
  ASSERT_NE(device, nullptr);
  // Both results start at values other than the expected ones, so the checks show that the calls
  // really stored something.
  bool cts = true;
  EXPECT_TRUE(device->GetCts(&cts));
  EXPECT_FALSE(cts);
  uint32_t errors = 99;
  EXPECT_TRUE(device->ClearErrors(&errors));
  EXPECT_EQ(errors, 0u);
  line.Send("stale");
  EXPECT_TRUE(device->Purge());
  uint8_t buffer[8];
  EXPECT_EQ(device->Read(buffer, sizeof buffer), 0);
}

TEST_F(PosixSerialTest, HungUpLineFailsReadsAndIsLost) {
  PtyLine line(dir / "com3");
  auto device = Open(3, At(19200));
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->Lost());
  uint8_t buffer[8];
  EXPECT_EQ(device->Read(buffer, sizeof buffer), 0);  // nothing yet: not lost
  EXPECT_FALSE(device->Lost());
  line.HangUp();
  // A hang-up counts as input: the caller is woken and learns of the loss from the read that
  // follows.
  EXPECT_TRUE(device->WaitForInput(5000));  // wakes at once
  // -1 sets a lost line apart from the 0 of a quiet one.
  EXPECT_EQ(device->Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(device->LastError(), 109);
  EXPECT_TRUE(device->Lost());
}

TEST(PosixSerialPathTest, ComPortsMapToDeviceNames) {
  // The variable overrides the built-in names, so it has to be absent for the first table. Ports 1
  // to 32 are ttyS, 33 to 64 ttyUSB and 65 to 96 ttyACM, each counted from 0: 33 gives ttyUSB0.
  // Other numbers give an empty path.
  unsetenv("TOLVENORDEVDIR");
  struct Case {
    int port;
    const char* path;
  } cases[] = {
      {1, "/dev/ttyS0"},
      {32, "/dev/ttyS31"},
      {33, "/dev/ttyUSB0"},
      {64, "/dev/ttyUSB31"},
      {65, "/dev/ttyACM0"},
      {96, "/dev/ttyACM31"},
      {97, ""},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::SerialDevicePath(c.port), c.path) << c.port;
  // With a directory set, a trailing slash is not doubled and the upper limit of 96 no longer
  // applies, but 0 is still no port.
  setenv("TOLVENORDEVDIR", "/tmp/units/", 1);
  EXPECT_EQ(platform::SerialDevicePath(7), "/tmp/units/com7");
  EXPECT_EQ(platform::SerialDevicePath(120), "/tmp/units/com120");
  EXPECT_EQ(platform::SerialDevicePath(0), "");
  unsetenv("TOLVENORDEVDIR");
}

// EIO is the code here that depends on the stage: 2 while opening, 1117 on a port already open.
TEST(PosixSerialPathTest, SystemErrorsMapToTheCodesTheProgramActsOn) {
  struct Case {
    int errno_code;
    bool opening;
    int code;
  } cases[] = {
      {ENOENT, true, 2}, {ENXIO, true, 2},        {ENODEV, true, 2},
      {EIO, true, 2},    {EIO, false, 1117},      {EACCES, true, 1314}, {EPERM, true, 1314},
      {EBUSY, true, 32}, {EWOULDBLOCK, true, 32}, {EINVAL, false, 87},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::posix::WindowsErrorCode(c.errno_code, c.opening), c.code) << c.errno_code;
  }
}

// A timeout of 0 gives the largest interval and no total for reads; 1 to 25 are raised to 25,
// larger ones are kept. The write constant is the timeout but at least 1000, so 1000 stays 1000
// and 1001 gives 1001.
TEST(SerialTimeoutsTest, TimeoutClassesAndWriteLimit) {
  struct Case {
    int timeout_ms;
    uint32_t interval, read_constant, write_constant;
  } cases[] = {
      {0, 0xFFFFFFFFu, 0, 1000}, {1, 0, 25, 1000},      {25, 0, 25, 1000},
      {26, 0, 26, 1000},         {1000, 0, 1000, 1000}, {1001, 0, 1001, 1001},
  };
  for (const Case& c : cases) {
    const platform::SerialTimeouts t = platform::TimeoutsFor(c.timeout_ms);
    EXPECT_EQ(t.read_interval, c.interval) << c.timeout_ms;
    EXPECT_EQ(t.read_total_multiplier, 0u);
    EXPECT_EQ(t.read_total_constant, c.read_constant) << c.timeout_ms;
    EXPECT_EQ(t.write_total_multiplier, 1u);
    EXPECT_EQ(t.write_total_constant, c.write_constant) << c.timeout_ms;
  }
  // Constant plus multiplier times length: 1000 + 1 × 500.
  EXPECT_EQ(platform::WriteLimitMs(0, 500), 1500u);
}

}  // namespace

}  // namespace firmcaster
