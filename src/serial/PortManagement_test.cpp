#include "serial/PortManagement.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "QuillSub/testing/QuillSubTesting.h"
#include "serial/testing/SerialTesting.h"
#include "shell/FatalExit.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using serial_testing::SerialTest;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PortManagementTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders. Anything left under the same name is removed first, so each test starts
    // with an empty folder.
    lock_root = fs::temp_directory_path() /
                ("firmcaster-locks-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(lock_root);
    fs::create_directories(lock_root);
  }
  void TearDown() override {
    SerialTest::TearDown();
    fs::remove_all(lock_root);
  }
  // OpenPort reads the variable anew on each call, so this must come before OpenPort. With an
  // empty value no lock file is made.
  void UseLockFolder(const std::string& folder) { setenv("TOLVENORLOCKDIR", folder.c_str(), 1); }

  fs::path lock_root;
};

// --- Opening ----------------------------------------------------------------------------------

TEST_F(PortManagementTest, OpensWithTheLineSettingsOfTheRun) {
  // The port is added but not opened, because OpenPort itself is under test.
  fake::FakeLine& line = ports.Add(kPort);
  RunSettings.InitialBaudRate = 57600;
  RunSettings.EvenParity = true;
  RunSerialLink.HardwareHandshaking = true;
  ASSERT_TRUE(OpenPort());
  EXPECT_TRUE(RunPort.IsOpen());
  EXPECT_EQ(RunPort.portNumber, kPort);
  EXPECT_EQ(line.settings.baud_rate, 57600);
  EXPECT_EQ(line.settings.stop_bits, 2);
  // One setting, EvenParity, drives both flags: OpenPort passes it as parity on and as even
  // parity. Two stop bits and a timeout of 0 are fixed in the code.
  EXPECT_TRUE(line.settings.parity_on);
  EXPECT_TRUE(line.settings.even_parity);
  EXPECT_TRUE(line.settings.cts_flow);
  EXPECT_EQ(line.settings.timeout_ms, 0);
}

TEST_F(PortManagementTest, BusyPortIsRetriedWithOneDotPerAttempt) {
  ports.Add(kPort);
  ports.SetBusy(kPort, 30);
  ASSERT_TRUE(OpenPort());
  WriteText(ConsoleSink(), "|");  // the console writes a deferred line end before this
  // 30 failed attempts with a pause of 100 ms after each make 3000 ms; the 31st attempt gets the
  // port.
  EXPECT_EQ(clock.TickCount(), 3000u);
  EXPECT_NE(console.out.find(std::string(30, '.') + "\r\n|"), std::string::npos);
  EXPECT_EQ(Count(console.out, "."), 30u);

  // Held for good: 100 attempts about 10 s long, then failure without a further message.
  ClosePort();
  console.out.clear();
  ports.SetOpenError(kPort, platform::kErrorSharingViolation, -1);
  const uint32_t start = clock.TickCount();
  EXPECT_FALSE(OpenPort());
  // There is no pause after the last attempt, so 100 attempts have 99 pauses: 99 * 100 = 9900 ms.
  // The dot is written before that check, so there are still 100 dots.
  EXPECT_EQ(clock.TickCount() - start, 9900u);
  EXPECT_EQ(Count(console.out, "."), 100u);
  // For a port that stays busy OpenPort returns the error code and leaves the explanation to its
  // caller.
  EXPECT_EQ(console.out.find("COM4"), std::string::npos);
}

TEST_F(PortManagementTest, OtherOpenErrorsFailAtOnceWithTheirMessage) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {platform::kErrorNotPresent, "COM4 is not present on this computer\r\n"},
      {platform::kErrorInvalidParameter, "COM4 does not support requested baud rate\r\n"},
      {31, "COM4:31:Error: A device attached to the system is not functioning.\r\n"},
      // A port the user may not open is no busy port: no ten-second wait; the debug line
      // gives the reason, the report of the caller what would help (below).
      {platform::kErrorNoPermission, "COM4: Access denied (Permission denied)\r\n"},
  };
  ports.Add(kPort);
  for (const Case& c : cases) {
    console.out.clear();
    ports.SetOpenError(kPort, c.code, 1);
    const uint32_t start = clock.TickCount();
    int error = 0;
    EXPECT_FALSE(OpenPort(&error)) << c.code;
    EXPECT_EQ(error, c.code);  // the caller explains the failure by its code
    EXPECT_EQ(clock.TickCount(), start);
    EXPECT_NE((console.out + "\r\n").find(c.message), std::string::npos) << console.out;
    EXPECT_EQ(Count(console.out, "."), Count(c.message, ".")) << "no busy dots: " << console.out;
    EXPECT_FALSE(RunPort.IsOpen());
  }
  EXPECT_EQ(Count(console.out, "dialout"), 0u) << console.out;
  EXPECT_EQ(OpenFailureText(kPort, platform::kErrorNoPermission).str(),
            "COM4: Access denied (Permission denied); /dev/ttyUSB0: owner root, group dialout, "
            "mode 0660; the user op is in the groups op, users; add the user to group dialout "
            "(usermod -a -G dialout op) and log in again");
  // A later failure of another kind carries no advice of the earlier one.
  ports.SetOpenError(kPort, 31, 1);
  EXPECT_FALSE(OpenPort());
  EXPECT_TRUE(RunSerialLink.LastOpenAdvice.empty());

  // A port number that names no device.
  console.out.clear();
  RunSettings.PortNumber = 9;
  EXPECT_FALSE(OpenPort());
  EXPECT_NE(console.out.find("COM9 is not present on this computer"), std::string::npos);
}

TEST_F(PortManagementTest, RefusedRateIsReportedAsAConfigurationFailure) {
  ports.Add(kPort);
  ports.RefuseRate(19200);
  EXPECT_FALSE(OpenPort());
  // A refused setting leaves two messages: OpenPortDevice reports the system's reason because the
  // device had opened, and OpenPort then writes the explanation for the port.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Error: The parameter is incorrect."}));
  EXPECT_NE(console.out.find("COM4 does not support requested baud rate"), std::string::npos);
}

TEST_F(PortManagementTest, FastProgrammingRateIsProbedFirst) {
  // The probe opens at the programming rate and then switches the open port to the
  // connection rate: the port is never let go in between.
  struct Case {
    int32_t programming;
    int32_t initial;
    int32_t opened_at;
    size_t switches;
  } cases[] = {
      {230400, 19200, 230400, 1},
      {115200, 19200, 19200, 0},
      {230400, 230400, 230400, 0},
      {0, 9600, 9600, 0},
  };
  for (const Case& c : cases) {
    // Fresh ports for each case keep the recorded opens and setting changes of earlier cases out
    // of the comparison.
    fake::FakePorts machine;
    fake::FakeLine& line = machine.Add(kPort);
    machine.Install();
    RunSettings.ProgrammingBaudRate = c.programming;
    RunSettings.InitialBaudRate = c.initial;
    EXPECT_TRUE(OpenPort()) << c.programming;
    EXPECT_EQ(line.open_rates, std::vector<int32_t>{c.opened_at}) << c.programming;
    EXPECT_EQ(line.setting_changes.size(), c.switches) << c.programming;
    EXPECT_EQ(line.settings.baud_rate, c.initial);
    // The port must be closed before machine goes out of scope, since RunPort would otherwise keep
    // a device whose line no longer exists.
    ClosePort();
  }
  // The ports installed by the last case are gone by now, so the fixture's own are put back.
  ports.Install();
}

TEST_F(PortManagementTest, PortThatRefusesTheProgrammingRateDoesNotOpen) {
  fake::FakeLine& line = ports.Add(kPort);
  ports.RefuseRate(230400);
  RunSettings.ProgrammingBaudRate = 230400;
  // OpenPort does not fall back to the initial rate when the probe is refused: a port that cannot
  // run at the programming rate is of no use to the run.
  EXPECT_FALSE(OpenPort());
  EXPECT_TRUE(line.open_rates.empty());
  EXPECT_NE(console.out.find("COM4 does not support requested baud rate"), std::string::npos);
}

// --- Lock files -------------------------------------------------------------------------------

TEST_F(PortManagementTest, LockFileNameTakesASeparatorOnlyWhenNeeded) {
  ports.Add(kPort);
  const std::string root = lock_root.string();
  struct Case {
    std::string folder;
    std::string name;
  } cases[] = {
      {root, root + "/lockTolvenorCommPort4"},
      {root + "/", root + "/lockTolvenorCommPort4"},
      {root + "/drive:", root + "/drive:lockTolvenorCommPort4"},
  };
  fs::create_directories(lock_root / "drive:");
  for (const Case& c : cases) {
    UseLockFolder(c.folder);
    ASSERT_TRUE(OpenPort());
    // The recorded path is what ClosePort deletes, and it is emptied afterwards so that a second
    // close does not try again.
    EXPECT_EQ(RunSerialLink.LockFilePath.str(), c.name);
    EXPECT_TRUE(fs::exists(c.name));
    ClosePort();
    EXPECT_FALSE(fs::exists(c.name));
    EXPECT_TRUE(RunSerialLink.LockFilePath.empty());
  }
}

TEST_F(PortManagementTest, ExistingLockFileIsTruncatedAndRemovedWithThePort) {
  ports.Add(kPort);
  UseLockFolder(lock_root.string());
  const fs::path name = lock_root / "lockTolvenorCommPort4";
  // The temporary stream is closed at the end of the statement, so the 9 bytes are on disk before
  // OpenPort runs; a size of 0 afterwards shows that the file was truncated.
  std::ofstream(name) << "left over";
  ASSERT_TRUE(OpenPort());
  EXPECT_EQ(fs::file_size(name), 0u);
  // ChangeBaudRate keeps the lock file.
  RunSettings.InitialBaudRate = 115200;
  EXPECT_TRUE(ChangeBaudRate());
  EXPECT_TRUE(fs::exists(name));
  ClosePort();
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(RunSerialLink.LockFilePath.empty());
}

TEST_F(PortManagementTest, RunThatFailsToGetThePortLeavesTheHoldersLockFile) {
  // Another run holds COM4 and its lock file; this run's open fails (busy for good, or any
  // other error) and must neither make nor remove the lock file.
  ports.Add(kPort);
  UseLockFolder(lock_root.string());
  const fs::path name = lock_root / "lockTolvenorCommPort4";
  for (int code : {platform::kErrorSharingViolation, platform::kErrorNotPresent}) {
    // The file is written again for each code, and the size of 4 checked below shows that OpenPort
    // did not truncate it.
    std::ofstream(name) << "held";
    ports.SetOpenError(kPort, code, -1);
    EXPECT_FALSE(OpenPort()) << code;
    ASSERT_TRUE(fs::exists(name)) << code;
    EXPECT_EQ(fs::file_size(name), 4u) << code;
    EXPECT_TRUE(RunSerialLink.LockFilePath.empty());
    // With LockFilePath empty, ClosePort skips the deletion and writes no trace of it.
    ClosePort();  // the stop handler's close: still not ours
    EXPECT_TRUE(fs::exists(name)) << code;
    EXPECT_EQ(console.out.find("deleting lock file"), std::string::npos) << console.out;
  }
  // A run whose open fails makes no lock file either.
  fs::remove(name);
  // The error of the last loop pass is still set for good, so this open fails as well.
  EXPECT_FALSE(OpenPort());
  EXPECT_FALSE(fs::exists(name));
}

// The lock file is held while the run holds the port, and across the boot tool's run
// (ClosePortKeepingLock): another run that finds it held takes the port for busy, even with
// the device itself free, and leaves the holder's file alone.
TEST_F(PortManagementTest, HeldLockFileKeepsOtherRunsOffThePort) {
  fake::FakeLine& line = ports.Add(kPort);
  UseLockFolder(lock_root.string());
  const fs::path name = lock_root / "lockTolvenorCommPort4";
  ASSERT_TRUE(OpenPort());
  ClosePortKeepingLock();
  EXPECT_FALSE(RunPort.IsOpen());
  ASSERT_TRUE(fs::exists(name));
  int error = 0;
  EXPECT_LT(platform::HoldLockFile(name.string(), &error), 0);  // another run's try
  EXPECT_EQ(error, EBUSY);
  ASSERT_TRUE(OpenPort());  // the run itself opens again, keeping its lock file
  EXPECT_TRUE(fs::exists(name));
  ClosePort();
  EXPECT_FALSE(fs::exists(name));

  // Another run holds the lock file: the port counts as busy for the whole retry time.
  const int other = platform::HoldLockFile(name.string(), &error);
  ASSERT_GE(other, 0) << error;
  const size_t opens = line.open_rates.size();
  console.out.clear();
  EXPECT_FALSE(OpenPort());
  EXPECT_GT(line.open_rates.size(), opens + 1);  // tried again and again
  EXPECT_FALSE(RunPort.IsOpen());
  EXPECT_NE(console.out.find(std::string(100, '.')), std::string::npos) << console.out;
  ClosePort();
  EXPECT_TRUE(fs::exists(name));
  fs::remove(name);
  platform::LetGoOfLockFile(other);
}

TEST_F(PortManagementTest, LockFileThatCannotBeCreatedDoesNotStopTheOpen) {
  ports.Add(kPort);
  // The folder does not exist and is not created, so making the file fails; the port is already
  // held by then and OpenPort still succeeds.
  UseLockFolder((lock_root / "missing").string());
  EXPECT_TRUE(OpenPort());
  EXPECT_NE(console.out.find("Cannot create lock file " + (lock_root / "missing").string() +
                             "/lockTolvenorCommPort4\r\nError: No such file or directory"),
            std::string::npos);
  // A lock file this run did not make is not this run's to remove.
  EXPECT_TRUE(RunSerialLink.LockFilePath.empty());
  ClosePort();
  EXPECT_EQ(console.out.find("Cannot delete lock file"), std::string::npos);
  EXPECT_EQ(console.out.find("deleting lock file"), std::string::npos);
}

TEST_F(PortManagementTest, LinkPlantedAsLockFileIsNotFollowed) {
  ports.Add(kPort);
  UseLockFolder(lock_root.string());
  const fs::path victim = lock_root / "victim.txt";
  std::ofstream(victim) << "precious";
  // A link that was followed would empty the target, whose 8 bytes must survive. Creating the lock
  // file fails instead, so no path is recorded and ClosePort removes nothing.
  fs::create_symlink(victim, lock_root / "lockTolvenorCommPort4");
  EXPECT_TRUE(OpenPort());
  EXPECT_EQ(fs::file_size(victim), 8u);
  EXPECT_NE(console.out.find("Cannot create lock file"), std::string::npos);
  ClosePort();
  EXPECT_TRUE(fs::exists(victim));
}

// --- Closing, reopening, line errors ---------------------------------------------------------

TEST_F(PortManagementTest, ClosePortFinishesWritesReportsLineErrorsAndZeroFills) {
  fake::FakeLine& line = ports.Add(kPort);
  line.writes_pending = true;
  ASSERT_TRUE(OpenPort());
  const uint8_t frame[3] = {1, 2, 3};
  ASSERT_EQ(WriteCommPortOverlapped(RunPort, frame, 3), 3);
  // The line error is set after the write was accepted, so it is first seen while closing.
  line.line_errors = platform::kLineFraming;
  line.Push({9, 9});
  // ClosePort flushes the writes before it purges the port, since a purge may discard what is
  // still pending. The single report below shows that the write ended without an error of its own.
  ClosePort();
  EXPECT_FALSE(RunPort.IsOpen());
  // The 3-byte write had moved the slot index and the head and put a 1 into the ring, so zeros
  // here prove that the whole record was cleared.
  EXPECT_EQ(RunPort.nextSlot, 0);
  EXPECT_EQ(RunPort.headPos, 0u);
  EXPECT_EQ(RunPort.transmitRing[0], 0);
  EXPECT_TRUE(line.incoming.empty());  // purged
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Comm port framing error"}));

  // Closing again (no port, no lock file) does nothing.
  Reports().clear();
  console.out.clear();
  ClosePort();
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(console.out, "");
}

TEST_F(PortManagementTest, ReportLineErrorsGivesOnlyTheFirstInOrder) {
  using platform::kLineBreak, platform::kLineFraming, platform::kLineOther, platform::kLineOverrun,
      platform::kLineParity;
  struct Case {
    uint32_t errors;
    // Each case combines errors that compete, which fixes the order: framing, overrun, parity,
    // break, then any other.
    const char* message;
  } cases[] = {
      {kLineFraming | kLineOverrun | kLineParity, "Comm port framing error"},
      {kLineOverrun | kLineBreak | kLineOther, "Comm port overrun"},
      {kLineParity | kLineBreak, "Comm port parity error"},
      {kLineBreak | kLineOther, "Comm port break"},
      {kLineOther, "Comm port error"},
      {0, nullptr},
  };
  fake::FakeLine& line = OpenLine();
  for (const Case& c : cases) {
    Reports().clear();
    line.line_errors = c.errors;
    ReportLineErrors(RunPort);
    if (c.message == nullptr) {
      EXPECT_TRUE(Reports().empty());
    } else {
      EXPECT_EQ(Reports(), std::vector<std::string>{c.message});
    }
    // Reading the errors clears them all, including those that lost to the first and were never
    // reported.
    EXPECT_EQ(line.line_errors, 0u);
  }
  // A failing purge is reported; the line errors are still read, not lost.
  Reports().clear();
  // Set last because it stays on. A failed purge does not end ReportLineErrors early, so both
  // messages appear, the purge failure first.
  line.fail_purge = true;
  line.line_errors = kLineBreak;
  ReportLineErrors(RunPort);
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "Error: The request could not be performed because of an I/O device "
                           "error.",
                           "Comm port break"}));
}

TEST_F(PortManagementTest, ChangeBaudRateSwitchesTheOpenPortWithoutLettingGoOfIt) {
  // Another program scanning the ports would take COM4 the moment it were closed: the change
  // is made on the open port, so it never gets the chance.
  fake::FakeLine& line = ports.Add(kPort);
  ASSERT_TRUE(OpenPort());
  // From here on any new open would fail, so a successful change proves that the port was not
  // closed and reopened.
  ports.SetBusy(kPort, -1);
  RunSettings.InitialBaudRate = 115200;
  RunSettings.EvenParity = true;
  RunSerialLink.HardwareHandshaking = true;
  const uint32_t start = clock.TickCount();
  EXPECT_TRUE(ChangeBaudRate());
  EXPECT_EQ(clock.TickCount(), start);
  EXPECT_EQ(line.opens, 1);
  EXPECT_TRUE(RunPort.IsOpen());
  EXPECT_EQ(line.settings.baud_rate, 115200);
  EXPECT_TRUE(line.settings.parity_on);
  EXPECT_TRUE(line.settings.even_parity);
  EXPECT_TRUE(line.settings.cts_flow);
  EXPECT_EQ(line.settings.stop_bits, 2);
  // Switching hardware handshaking off keeps the port too.
  RunSerialLink.HardwareHandshaking = false;
  EXPECT_TRUE(ChangeBaudRate());
  EXPECT_FALSE(line.settings.cts_flow);
  EXPECT_EQ(line.opens, 1);

  // A rate the driver refuses returns failure at once; the port stays open at its former
  // line.
  console.out.clear();
  // The refusal hits the change of settings on the open port, so the port keeps 115200 although
  // InitialBaudRate already says 921600.
  ports.RefuseRate(921600);
  RunSettings.InitialBaudRate = 921600;
  EXPECT_FALSE(ChangeBaudRate());
  EXPECT_EQ(Count(console.out, "Error re-opening port: "), 1u);
  EXPECT_NE(console.out.find("COM4 does not support requested baud rate"), std::string::npos);
  EXPECT_TRUE(RunPort.IsOpen());
  EXPECT_EQ(line.settings.baud_rate, 115200);
  EXPECT_EQ(line.opens, 1);
}

TEST_F(PortManagementTest, ChangeBaudRateOnAClosedPortOpensItOnce) {
  fake::FakeLine& line = ports.Add(kPort);
  RunSettings.InitialBaudRate = 57600;
  // A closed port is opened directly at the initial rate, without the probe and the retries of
  // OpenPort.
  EXPECT_TRUE(ChangeBaudRate());
  EXPECT_EQ(line.open_rates, std::vector<int32_t>{57600});
  // Drops the port without the closing work of ClosePort, so that the next call finds it closed.
  RunPort.Reset();
  // Held by another program: reported, no retries and no fatal end (the caller decides).
  ports.SetBusy(kPort, -1);
  console.out.clear();
  const uint32_t start = clock.TickCount();
  EXPECT_FALSE(ChangeBaudRate());
  EXPECT_EQ(clock.TickCount(), start);
  // Unlike OpenPort, ChangeBaudRate writes the reason itself even when the port is merely busy.
  EXPECT_NE(console.out.find("Error re-opening port: COM4 is being used by another application"),
            std::string::npos);
}

TEST_F(PortManagementTest, InstalledPortCloserClosesThePortAndItsLock) {
  ports.Add(kPort);
  UseLockFolder(lock_root.string());
  ASSERT_TRUE(OpenPort());
  InstallPortCloser();
  CloseComPort();
  // Takes the closer out again so that it does not stay installed for later tests in the same
  // process.
  SetPortCloser(nullptr);
  EXPECT_FALSE(RunPort.IsOpen());
  EXPECT_FALSE(fs::exists(lock_root / "lockTolvenorCommPort4"));
}

}  // namespace

namespace {

// --- The port list --------------------------------------------------------------------------

TEST_F(PortManagementTest, ListsThePortsThatExistWithWhetherTheyAreFree) {
  // The ports are the comN entries of the device folder; whether each opens is the fake's.
  const fs::path devices = lock_root / "dev";
  fs::create_directories(devices);
  for (const char* name : {"com3", "com4", "com6", "com12", "com9", "COM", "com0", "com07"}) {
    std::ofstream(devices / name) << "";
  }
  setenv("TOLVENORDEVDIR", devices.c_str(), 1);
  ports.Add(3);
  ports.Add(4);
  ports.SetBusy(4, -1);
  ports.Add(6);
  ports.SetOpenError(6, platform::kErrorNoPermission, -1);
  ports.Add(12);
  ports.SetOpenError(12, 31, -1);  // com9: no port behind it (not present), left out
  const std::vector<ComPortListing> listing = ListComPorts();
  unsetenv("TOLVENORDEVDIR");

  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[0].number, 3);
  EXPECT_EQ(listing[0].device, (devices / "com3").string());
  EXPECT_EQ(listing[0].state, ComPortState::kFree);
  EXPECT_EQ(listing[1].number, 4);
  EXPECT_EQ(listing[1].state, ComPortState::kInUse);
  EXPECT_EQ(listing[2].number, 6);
  EXPECT_EQ(listing[2].state, ComPortState::kNotAccessible);
  EXPECT_EQ(listing[2].reason,
            "Access denied (Permission denied); /dev/ttyUSB0: owner root, group dialout, mode "
            "0660; the user op is in the groups op, users; add the user to group dialout "
            "(usermod -a -G dialout op) and log in again");
  EXPECT_EQ(listing[3].number, 12);
  EXPECT_EQ(listing[3].state, ComPortState::kNotAccessible);
  EXPECT_EQ(listing[3].reason, "A device attached to the system is not functioning.");
  // One open each, no wait for the busy port, nothing held afterwards, nothing printed.
  EXPECT_EQ(ports.Line(3).opens, 1);
  EXPECT_EQ(clock.TickCount(), 0u);
  EXPECT_FALSE(RunPort.IsOpen());
  EXPECT_EQ(console.out, "");
}

}  // namespace

}  // namespace firmcaster
