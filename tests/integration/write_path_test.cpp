// The direct write path against the virtual unit over a real pseudo-terminal: the port is
// opened as the program opens COM1 (TOLVENORDEVDIR), the unit waits in its boot loader, the
// program downloads a flash programmer into its RAM, writes a software image into its MCU
// flash and restarts the programmer. What the unit then holds is read back from the
// simulator. Duplex needs CTS, which a pseudo-terminal does not carry: it is tested in
// process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BusFile.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubTesting.h"
#include "Simulator.h"
#include "files/RemoteFileAccessTesting.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "update/FlashProgrammer.h"
#include "update/McuFlash.h"
#include "update/UpdateTesting.h"

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Pattern;
using update_testing::Record;

constexpr uint32_t kRam = 0x10000000;

class WritePathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/write-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("TOLVENORDEVDIR", dir_.c_str(), 1);
    setenv("TOLVENORSAMPLEDATA", "1", 1);
    unsetenv("TOLVENORLOCKDIR");
    platform::SetClock(nullptr);
    platform::SetConsole(&console_);
    StartMicroClock();
    files_testing::ResetProgramState();
    RunSerialLink.ReplyTimeout = LongReplyTimeout;

    std::string error;
    ASSERT_TRUE(sim::LoadBus(std::string(SIM_EXAMPLES_DIR) + "/ta1-update.bus", bus_, error))
        << error;
    bus_.unit.mode = sim::UnitMode::kBootLoader;
    unit_.Mode = modeTolvenorBootLoader;
    unit_.Address = 5;
    unit_.CardNumber = 648;
    unit_.CircuitCode = 6;
    unit_.McuType = kMcuLpc4078;
    unit_.BootLoaderVersion = 3;
    unit_.BootLoaderRelease = 23;
    unit_.BufferSize = 1024;

    sim::SimulatorOptions options;
    options.linkPath = dir_ + "/com1";
    simulator_ = std::make_unique<sim::Simulator>(bus_, options);
    ASSERT_TRUE(simulator_->Start(&error)) << error;
    RunSettings.InitialBaudRate = 19200;
    int openError = 0;
    ASSERT_TRUE(OpenPort(&openError)) << "open error " << openError;
  }

  void TearDown() override {
    ClosePort();
    if (simulator_) simulator_->Stop();
    files_testing::ClearProgramState();
    platform::SetConsole(nullptr);
    unsetenv("TOLVENORDEVDIR");
    unsetenv("TOLVENORSAMPLEDATA");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Out() const { return quillsub_testing::ConsoleShown(console_); }

  std::string dir_;
  platform::ScriptedConsole console_;
  sim::Bus bus_;
  std::unique_ptr<sim::Simulator> simulator_;
  Unit unit_;
};

// Stop-and-wait (false) and the buffered protocol (true): the programmer records reach the
// RAM, the image records the flash, and the programmer runs again after its restart.
TEST_P(WritePathTest, ProgrammerThenImageReachTheUnit) {
  RunLink.BufferedProtocol = GetParam();
  RunSettings.VerifyOn = true;
  const std::vector<Record> programmer = {{kRam, Pattern(1024, 1)}, {kRam + 1024, Pattern(512, 2)}};
  const Bytes programmerImage = Container(kRam, programmer);
  ASSERT_TRUE(DownloadFlashProgrammer(unit_, programmerImage.data(), programmerImage.size(),
                                      "LARGE programmer"))
      << Out();
  EXPECT_EQ(simulator_->Status(0).mode, sim::UnitMode::kProgrammer);

  const std::vector<Record> software = {{0x8000, Pattern(8192, 3)}, {0xA000, Pattern(4096, 4)}};
  const Bytes softwareImage = Container(0, software);
  ASSERT_TRUE(ProgramMcuFlash(unit_, softwareImage.data(), softwareImage.size(), nullptr))
      << Out();
  ASSERT_TRUE(ResetProgrammer(unit_)) << Out();

  for (const Record& r : software) {
    EXPECT_EQ(simulator_->McuFlash(0, r.address, r.data.size()), r.data) << std::hex << r.address;
  }
  EXPECT_EQ(simulator_->Status(0).mode, sim::UnitMode::kProgrammer);
  EXPECT_NE(Out().find("Verifying programmer..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, WritePathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Buffered" : "StopAndWait";
                         });

}  // namespace
