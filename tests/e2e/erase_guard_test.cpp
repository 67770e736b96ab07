// The two ways a direct update (-f) could leave a unit out of service, against the virtual
// unit: a stop while its boot loader is renewed (the first boot loader block erases the boot
// sector, backup fields included), and buffers too small for the records, which must be
// refused before anything of the unit's flash is erased.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::StateItem;
using e2e::VirtualUnit;

constexpr uint8_t kGotoBootLoader = 0x11;
constexpr uint8_t kRamWrite = 0x24;
constexpr uint8_t kTransferToRamProgram = 0x22;
constexpr uint8_t kResetProgrammer = 0x33;
constexpr uint8_t kEraseRange = 0x35;
constexpr uint8_t kWriteBackupBlock = 0x50;
// The boot loader's part of the flash bank: the first 16 KiB.
constexpr uint32_t kBootAreaEnd = 0x4000;

std::string Ta1605() { return ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus"); }

std::string Replace(const std::string& text, const std::string& from, const std::string& to) {
  return std::regex_replace(text, std::regex(from), to);
}

// The TA1 of ta1-605.bus with boot loader release 21: -l renews its boot loader (with its
// backup fields written back), then the software.
std::string Ta1WithOldBootLoader() {
  return Replace(Ta1605(), "boot_release = 23", "boot_release = 21");
}

// The 0x45 command of a request, -1 for anything else.
int CommandOf(const sim::RequestRecord& r) {
  if (r.noise || r.isp || r.unit != 0 || r.bytes.size() < 4 || r.bytes[1] != 0x45) return -1;
  return r.bytes[3];
}

bool IsBootAreaWrite(const sim::RequestRecord& r) {
  const int command = CommandOf(r);
  if (command != 0x40 && command != 0x42) return false;
  const uint32_t address = uint32_t{r.bytes[4]} << 24 | uint32_t{r.bytes[5]} << 16 |
                           uint32_t{r.bytes[6]} << 8 | r.bytes[7];
  return address < kBootAreaEnd;
}

// Waits until the unit has heard the first MCU write into its boot area.
bool AwaitBootAreaWrite(VirtualUnit& unit, int timeoutMs) {
  return e2e::WaitUntil(
      [&] {
        for (const sim::RequestRecord& r : unit.simulator().Requests()) {
          if (IsBootAreaWrite(r)) return true;
        }
        return false;
      },
      timeoutMs, 2);
}

// The commands the unit heard from its first boot area write on, in order.
std::vector<int> CommandsFromTheBootAreaOn(VirtualUnit& unit) {
  std::vector<int> commands;
  bool from = false;
  for (const sim::RequestRecord& r : unit.simulator().Requests()) {
    from = from || IsBootAreaWrite(r);
    if (from && CommandOf(r) >= 0) commands.push_back(CommandOf(r));
  }
  return commands;
}

int Count(const std::vector<int>& commands, int command) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}

class EraseGuard : public ::testing::Test {
 protected:
  void SetUp() override { e2e::PrepareSandbox(box); }
  Sandbox box;
};

struct Stop {
  int signal;
  const char* name;
};

class StopInTheBootSector : public EraseGuard, public ::testing::WithParamInterface<Stop> {};

// A stop that comes right after the first boot loader block is honoured once the boot loader
// is in, the backup fields written back and the programmer's write finished: "-- stopped",
// nothing erased of the software yet. The next run restarts the programmer left running, the
// unit starts its new boot loader with its backup fields, and that run completes the update:
// the unit then holds what a run without the stop leaves.
TEST_P(StopInTheBootSector, WaitsUntilTheBootSectorIsWholeAndTheNextRunCompletes) {
  const std::vector<std::string> args = {"-f", "-y", "-l"};
  std::string clean;
  {
    Sandbox cleanBox;
    e2e::PrepareSandbox(cleanBox);
    VirtualUnit unit(cleanBox, e2e::BusFromText(Ta1WithOldBootLoader()));
    START_UNIT(unit);
    const RunResult r = cleanBox.Run(args, "", 100000);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    clean = e2e::ResultOf(cleanBox, unit).state;
  }

  // Flash work at 40 ms a KiB keeps the boot loader write going for a while.
  VirtualUnit unit(box, e2e::BusFromText(Ta1WithOldBootLoader() + "fault = slowflash value 40\n"));
  START_UNIT(unit);
  const std::string backup = StateItem(unit, "backup");
  ASSERT_FALSE(backup.empty());
  e2e::Process p = box.Start(args);
  ASSERT_TRUE(AwaitBootAreaWrite(unit, 60000)) << p.Output();
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(GetParam().signal);
  const RunResult stopped = p.Wait(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_EQ(stopped.signal, 0) << stopped.out;
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
  EXPECT_TRUE(Contains(stopped.out, "\r\n-- stopped\r\n")) << stopped.out;
  EXPECT_FALSE(Contains(stopped.out, "Fatal Error")) << stopped.out;
  EXPECT_FALSE(Contains(stopped.out, "Success")) << stopped.out;
  e2e::ExpectRunClosed(box, "-- stopped\r\n");

  // After the first boot area block: the write-back of both backup blocks and the finish of
  // the write, and nothing more (the software's range erase never came).
  const std::vector<int> after = CommandsFromTheBootAreaOn(unit);
  EXPECT_EQ(Count(after, kWriteBackupBlock), 2);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), kResetProgrammer);
  EXPECT_EQ(Count(after, kEraseRange), 0);
  EXPECT_EQ(StateItem(unit, "backup"), backup);

  // The unit is left running its flash programmer; the next run restarts it, and the new
  // boot loader starts the old software.
  e2e::ClearFaults(unit);
  EXPECT_TRUE(e2e::AwaitUnitIdle(unit));
  EXPECT_EQ(StateItem(unit, "mode"), "programmer");

  const RunResult again = box.Run(args, "", 100000);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Success: all operations are complete")) << again.out;
  EXPECT_TRUE(Contains(again.out, "Restarting the unit's flash programmer left by an earlier run"))
      << again.out;
  EXPECT_FALSE(Contains(again.out, "power off and on")) << again.out;
  // Found again in its software (its boot loader already renewed): no second boot loader
  // write.
  EXPECT_TRUE(Contains(again.out, "   Software        : v6.05r02\r\n")) << again.out;
  EXPECT_EQ(StateItem(unit, "boot_release"), "23");
  EXPECT_EQ(StateItem(unit, "backup"), backup);
  EXPECT_EQ(e2e::ResultOf(box, unit).state, clean);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopInTheBootSector,
                         ::testing::Values(Stop{SIGINT, "SIGINT"}, Stop{SIGTERM, "SIGTERM"},
                                           Stop{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return info.param.name;
                         });

// A unit that goes silent while its boot sector is half written cannot wait: the run ends
// with its message and says what it leaves.
TEST_F(EraseGuard, AUnitSilentInTheBootSectorEndsTheRunSayingTheBootLoaderMayBeDamaged) {
  VirtualUnit unit(box, e2e::BusFromText(Ta1WithOldBootLoader() +
                                         "fault = silence on 0x50 times 1 value 60000\n"));
  START_UNIT(unit);
  const RunResult r = box.Run({"-f", "-y", "-l"}, "", 100000);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Fatal Error: Unable to write new software\r\n"
                       "The unit's boot loader may be damaged; the next run restores the backup "
                       "fields\r\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\r\n-- stopped\r\n")) << r.out;
  e2e::ExpectRunClosed(box, "Fatal Error: Unable to write new software\r\n");
}

// Buffers too small for the records: the run is refused before the unit's flash is erased or
// written, so the unit keeps its software and runs it; every later run is refused the same
// way. A boot loader that has told its buffer (the unit found in it) is not even restarted;
// a unit that was running its software is sent back to it.
TEST_F(EraseGuard, BuffersTooSmallForTheRecordsAreRefusedBeforeTheErase) {
  const std::string programmerRecords =
      "Fatal Error: Unable to program unit: internal error (buffer size is too small)\r\n";
  const std::string bootLoaderBuffer =
      "Fatal Error: Unable to update unit: buffer size is too small\r\n";
  const struct {
    const char* name;
    std::string bus;
    const std::string& shows;
    bool programmerRuns;  // the programmer went into the unit's RAM before the refusal
    bool sentToBootLoader;
  } cases[] = {
      {"programmer buffer 1024",
       Replace(Ta1605(), "programmer_buffer_size = 8192", "programmer_buffer_size = 1024"),
       programmerRecords, true, true},
      {"programmer buffer 1",
       Replace(Ta1605(), "programmer_buffer_size = 8192", "programmer_buffer_size = 1"),
       programmerRecords, true, true},
      {"boot loader buffer 1024",
       Replace(Ta1605(), "buffer_size = 8192            #", "buffer_size = 1024 #"),
       bootLoaderBuffer, false, true},
      {"boot loader buffer 7167, found in its boot loader",
       Replace(Ta1605(), "buffer_size = 8192            #", "buffer_size = 7167 #") +
           "mode = boot\n",
       bootLoaderBuffer, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualUnit unit(box, e2e::BusFromText(c.bus));
    START_UNIT(unit);
    const std::string before = unit.simulator().StateText();
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      unit.simulator().ClearRequests();
      const RunResult r = box.Run({"-f", "-y"}, "", 100000);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
      EXPECT_FALSE(Contains(r.out, "Success")) << r.out;
      EXPECT_EQ(unit.CountRequests(kEraseRange), 0);
      EXPECT_EQ(e2e::McuWrites(unit), 0);
      EXPECT_EQ(unit.CountRequests(kGotoBootLoader) > 0, c.sentToBootLoader);
      EXPECT_EQ(unit.CountRequests(kTransferToRamProgram) > 0, c.programmerRuns);
      if (!c.programmerRuns) {
        EXPECT_EQ(unit.CountRequests(kRamWrite), 0);
      }
      e2e::AwaitBusSettled(unit);
      // What the unit holds is as it was, and it runs what it ran.
      EXPECT_EQ(unit.simulator().StateText(), before);
    }
  }
}

}  // namespace
