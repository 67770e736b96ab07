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

#include "sim/BusFile.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "sim/Simulator.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "update/FlashProgrammer.h"
#include "update/McuFlash.h"
#include "update/testing/UpdateTesting.h"
#include "integration/VirtualUnitLine.h"

using namespace firmcaster;

namespace {

using update_testing::Bytes;
using update_testing::Container;
using update_testing::Pattern;
using update_testing::Record;

constexpr uint32_t kRam = 0x10000000;

class WritePathTest : public integration::VirtualUnitLineTest {
 protected:
  void SetUp() override {
    VirtualUnitLineTest::SetUp();
    setenv("TOLVENORSAMPLEDATA", "1", 1);
    RunSerialLink.ReplyTimeout = LongReplyTimeout;
  }

  // The TA1 of the update example, with the MCU asked for, waiting in its boot loader as
  // COM1; the port opened at the boot loader's line settings.
  void Connect(uint8_t mcu) {
    std::string error;
    ASSERT_TRUE(sim::LoadBus(std::string(SIM_EXAMPLES_DIR) + "/ta1-update.bus", bus_, error))
        << error;
    bus_.unit.mode = sim::UnitMode::kBootLoader;
    bus_.unit.mcuType = mcu;
    bus_.unit.rates.clear();
    unit_.Mode = modeTolvenorBootLoader;
    unit_.Address = 5;
    unit_.CardNumber = 648;
    unit_.CircuitCode = 6;
    unit_.McuType = mcu;
    unit_.BootLoaderVersion = 3;
    unit_.BootLoaderRelease = 23;
    unit_.BufferSize = 1024;

    StartLine(bus_, 19200);
  }

  sim::Bus bus_;
  Unit unit_;
};

struct Family {
  const char* name;
  uint8_t mcu;
  uint32_t ram;          // where the programmer goes
  uint32_t programmer;   // its record length: LARGE (1024) or small (128)
  uint32_t software;     // where the image goes
  uint32_t record;       // its record length (the H8S2145's programmer takes 128 bytes)
};

const Family kFamilies[] = {
    {"Lpc4078Large", kMcuLpc4078, 0x10000000, 1024, 0x8000, 4096},
    {"Lpc4078Small", kMcuLpc4078, 0x10000000, 128, 0x8000, 4096},
    {"Lpc4357", kMcuLpc4357, 0x10000000, 1024, 0x1A010000, 4096},
    {"H8S2145", kMcuH8S2145, 0xFFE080, 128, 0x8000, 128},
};

struct WriteCase {
  Family family;
  bool buffered;
};

class WritePathTableTest : public WritePathTest,
                           public ::testing::WithParamInterface<WriteCase> {};

// Stop-and-wait and the buffered protocol, for small and LARGE programmers and each family:
// the programmer records reach the RAM (read back), the image records the flash, and the
// programmer runs again after its restart.
TEST_P(WritePathTableTest, ProgrammerThenImageReachTheUnit) {
  const Family& f = GetParam().family;
  Connect(f.mcu);
  RunLink.SetBufferedProtocol(GetParam().buffered);
  RunSettings.VerifyOn = true;
  std::vector<Record> programmer;
  for (uint32_t i = 0; i < 2048 / f.programmer; ++i) {
    programmer.push_back({f.ram + i * f.programmer, Pattern(f.programmer, i + 1)});
  }
  const Bytes programmerImage = Container(f.ram, programmer);
  ASSERT_TRUE(DownloadFlashProgrammer(unit_, programmerImage.data(), programmerImage.size(), ""))
      << Out();
  EXPECT_EQ(simulator_->Status(0).mode, sim::UnitMode::kProgrammer);

  std::vector<Record> software;
  for (uint32_t i = 0; i < 6144 / f.record; ++i) {
    software.push_back({f.software + i * f.record, Pattern(f.record, i + 3)});
  }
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

std::vector<WriteCase> WriteCases() {
  std::vector<WriteCase> cases;
  for (const Family& f : kFamilies) {
    cases.push_back({f, false});
    cases.push_back({f, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, WritePathTableTest, ::testing::ValuesIn(WriteCases()),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           return std::string(info.param.family.name) +
                                  (info.param.buffered ? "Buffered" : "StopAndWait");
                         });

}  // namespace
