// Duplex writes on a line with real timing: the program's library against the virtual unit
// through the paced in-process port, where bytes take their line time and the unit's CTS
// holds the program's transmitter while its flash is busy or when it drops CTS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/testing/VirtualUnits.h"
#include "update/FlashProgrammer.h"
#include "update/McuFlash.h"
#include "update/testing/PacedPort.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Link;
using update_testing::Pattern;
using update_testing::Record;

constexpr uint32_t kRam = 0x10000000;

sim::UnitConfig BootLoaderUnit(const std::vector<sim::FaultRule>& faults, uint16_t buffer) {
  sim::UnitConfig config = units_testing::TestUnitConfig();
  config.mode = sim::UnitMode::kBootLoader;
  config.programmerBufferSize = buffer;
  config.faults = faults;
  return config;
}

class PacedLineTest : public ::testing::Test {
 protected:
  // buffer: the programmer's (128 for duplex pieces, 8192 for LARGE records).
  void Start(const std::vector<sim::FaultRule>& faults = {}, uint16_t buffer = 128) {
    port_ = std::make_unique<paced::PacedPort>(BootLoaderUnit(faults, buffer));
    port_->Line().SetTurnaroundUs(1000);
    port_->Install();
    platform::SetConsole(&console_);
    StartMicroClock();
    RunSettings = RunSettingsRecord{};
    RunSettings.DebugOn = true;
    RunSettings.PortNumber = 1;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    setenv("TOLVENORSAMPLEDATA", "1", 1);
    ResetLinkState();
    RunLink.BootAddress = 1;
    RunLink.SetDuplexComms(true);
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    unit_.Mode = modeTolvenorBootLoader;
    unit_.Address = 5;
    unit_.McuType = kMcuLpc4078;
    unit_.BootLoaderVersion = 3;
    unit_.BootLoaderRelease = 23;
    unit_.BufferSize = 512;
  }
  void TearDown() override {
    ResetLinkState();
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    platform::SetConsole(nullptr);
    unsetenv("TOLVENORSAMPLEDATA");
    port_.reset();
  }
  std::string Out() const { return quillsub_testing::ConsoleShown(console_); }

  // The programmer download in duplex, then the image in 128-byte pieces, window 8.
  bool Update(const std::vector<Record>& software) {
    const Bytes programmer = Container(kRam, {{kRam, Pattern(128, 1)}, {kRam + 128, Pattern(128, 2)}});
    if (!DownloadFlashProgrammer(unit_, programmer.data(), programmer.size(), "")) return false;
    const Bytes image = Container(0, software);
    return ProgramMcuFlash(unit_, image.data(), image.size(), nullptr);
  }
  bool FlashHolds(const std::vector<Record>& records) {
    for (const Record& r : records) {
      if (port_->TheUnit().McuFlash().Read(r.address, r.data.size()) != r.data) return false;
    }
    return true;
  }

  platform::ScriptedConsole console_;
  std::unique_ptr<paced::PacedPort> port_;
  Unit unit_;
};

const std::vector<Record> kSoftware = {{0x8000, Pattern(8192, 3)}, {0xA000, Pattern(2048, 4)}};

// Eight blocks in flight: the line carries blocks back to back while acknowledgements come
// back, so the image takes little more than its bytes' line time.
TEST_F(PacedLineTest, DuplexWindowWritesTheImageAtLineSpeed) {
  Start();
  const auto fatal = fatal_testing::FatalExitCode([&] { ASSERT_TRUE(Update(kSoftware)) << Out(); });
  ASSERT_FALSE(fatal.has_value()) << Out();
  EXPECT_TRUE(FlashHolds(kSoftware));
  EXPECT_TRUE(LinkCarrier().Windowed());
  EXPECT_NE(Out().find("-- window size = 8"), std::string::npos);
}

// The unit's flash is slow (it takes its time before each answer and, with CTS, holds the
// program's transmitter meanwhile), or it drops CTS for a while in the middle of the write
// (a request sent meanwhile without CTS flow control is lost and sent again): in every way
// of carrying the blocks the flash ends up holding the image, after at most a second run.
TEST_F(PacedLineTest, SlowFlashAndDroppedCtsInEachMode) {
  for (const Link link : {Link::kStopAndWait, Link::kDuplex, Link::kBuffered}) {
    for (const sim::FaultKind kind : {sim::FaultKind::kSlowFlash, sim::FaultKind::kCtsDrop}) {
      SCOPED_TRACE(std::string(sim::FaultKindName(kind)) + " in mode " +
                   std::to_string(static_cast<int>(link)));
      sim::FaultRule rule;
      rule.kind = kind;
      rule.times = 1;
      rule.value = kind == sim::FaultKind::kSlowFlash ? 20 : 5;
      Start({rule}, link == Link::kDuplex ? 128 : 8192);
      update_testing::UseLink(link);
      bool written = false;
      const auto fatal = fatal_testing::FatalExitCode([&] {
        written = Update(kSoftware);
        if (!written) {
          // The second run: the programmer started again, the image written again.
          ASSERT_TRUE(ResetProgrammer(unit_)) << Out();
          const Bytes image = Container(0, kSoftware);
          written = ProgramMcuFlash(unit_, image.data(), image.size(), nullptr);
        }
      });
      ASSERT_FALSE(fatal.has_value()) << Out();
      EXPECT_TRUE(written) << Out();
      EXPECT_TRUE(FlashHolds(kSoftware));
      TearDown();
    }
  }
}

}  // namespace

}  // namespace firmcaster
