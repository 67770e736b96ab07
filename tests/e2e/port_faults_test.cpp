// Port faults with the real program: a port that goes away in the middle of a run, a lock
// file that belongs to the run holding the port, and speed changes that must keep the port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;
using e2e::Contains;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ExampleText(const std::string& name) {
  return ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/" + name);
}

// The first section of a bus file with a line added to it.
std::string WithFirstUnitLine(const std::string& bus, const std::string& line) {
  const size_t unit = bus.find("[unit]\n");
  const size_t end = bus.find('\n', unit);
  return bus.substr(0, end + 1) + line + "\n" + bus.substr(end + 1);
}

TEST(PortFaultsTest, PortThatGoesAwayEndsTheRunAtOnceNamingIt) {
  // The unit loses every file reply, so the extraction is busy retrying when the line goes
  // (as when a USB adapter is pulled out).
  Sandbox box;
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  VirtualUnit unit(box, e2e::BusFromText(WithFirstUnitLine(ExampleText("da2-logs.bus"),
                                                           "fault = drop on other")));
  START_UNIT(unit);
  e2e::KeepDescriptorsFromChildren();
  e2e::Process run = box.Start({"-x", "-y", "-d"});
  ASSERT_TRUE(run.WaitForOutput("Uploading files", 30000)) << run.Output();
  const size_t heard = unit.simulator().RequestsSoFar();
  ASSERT_TRUE(e2e::AwaitRequestNote(unit, "reply dropped (fault)", heard)) << run.Output();
  const auto gone = std::chrono::steady_clock::now();
  unit.simulator().Stop();
  const RunResult result = run.Wait(60000);
  const auto took = std::chrono::steady_clock::now() - gone;
  EXPECT_LT(took, std::chrono::seconds(5)) << result.out;
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_TRUE(Contains(result.out, "Fatal Error: COM1 has been disconnected")) << result.out;
  EXPECT_LE(Count(result.out, "[RECEIVE FAIL]"), 1u) << result.out;
  // Nothing after the fatal message claims a log was looked at.
  const size_t fatal = result.out.find("Fatal Error: ");
  ASSERT_NE(fatal, std::string::npos);
  EXPECT_FALSE(Contains(result.out.substr(fatal), "log found")) << result.out;
  EXPECT_TRUE(Contains(result.out, "-- stopped")) << result.out;
}

TEST(PortFaultsTest, PortTheUserMayNotOpenIsAccessDeniedAtOnce) {
  // The line is a pseudo-terminal of root's; the program runs as a plain user.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Sandbox box;
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  const std::string device = std::filesystem::canonical(box.path("dev/com1")).string();
  ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  box.RunAs(65534, 65534);
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = box.Run({"-i", "-y", "1"}, "", 60000);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << result.out;  // no ten-second wait
  EXPECT_NE(result.exit_code, 0) << result.out;
  EXPECT_FALSE(Contains(result.out, "is being used by another application")) << result.out;
  EXPECT_FALSE(Contains(result.out, "...")) << result.out;  // no busy dots
  EXPECT_TRUE(Contains(result.out, "Fatal Error: COM1: Access denied (")) << result.out;
  EXPECT_FALSE(Contains(result.out, "ERROR:Error:")) << result.out;
  // What would help: the device belongs to root alone, so joining its group would not.
  EXPECT_TRUE(Contains(result.out, ": owner root, group root, mode 0600; the user nobody is in "
                                   "the group nogroup; only its owner root may read and write it"))
      << result.out;
  EXPECT_FALSE(Contains(result.out, "add the user to group")) << result.out;
}

TEST(PortFaultsTest, RunThatFailsToGetThePortLeavesTheHoldersLockFile) {
  // Another station holds COM1 (its lock on the device) and its lock file; this run, told to
  // use COM1, fails and must leave that lock file alone.
  Sandbox box;
  const std::string locks = box.path("locks");
  std::filesystem::create_directories(locks);
  box.SetEnv("TOLVENORLOCKDIR", locks);
  VirtualUnit unit(box, e2e::ExampleBus("ta1.bus"));
  START_UNIT(unit);
  const std::string device = box.path("dev/com1");
  const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string lock = locks + "/lockTolvenorCommPort1";
  std::ofstream(lock) << "station 2";

  const RunResult result = box.Run({"-i", "-y", "1"}, "", 60000);
  close(held);
  EXPECT_NE(result.exit_code, 0) << result.out;
  EXPECT_TRUE(Contains(result.out, "COM1 is being used by another application")) << result.out;
  ASSERT_TRUE(std::filesystem::exists(lock)) << result.out;
  EXPECT_EQ(ReadWholeFile(lock), "station 2");
}

TEST(PortFaultsTest, SpeedChangesKeepThePortHeld) {
  // The search pings at several rates and the extraction switches to the programming rate
  // and back: each change is made on the open port. A port closed and opened again for a
  // change could be taken in between by another station scanning the ports.
  Sandbox box;
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  VirtualUnit unit(box, e2e::ExampleBus("da2-logs.bus"));
  START_UNIT(unit);
  const std::string device = std::filesystem::canonical(box.path("dev/com1")).string();
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);

  const RunResult result = box.Run({"-x", "-y", "-d", "1"}, "", 90000);
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(Contains(result.out, "Changing Tolvenor baud rate to")) << result.out;
  EXPECT_EQ(opens, 1) << result.out;
}

}  // namespace
