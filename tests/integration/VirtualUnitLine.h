// The fixture of the integration tests: the program's own modules, with the real clock and a
// collected console, talk to the virtual unit over a real pseudo-terminal that they open as
// the program opens COM1 (TOLVENORDEVDIR points at a scratch folder holding the link).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "sim/BusFile.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "sim/Simulator.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "platform/Platform.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

using namespace firmcaster;

namespace integration {

class VirtualUnitLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/virtual-unit-line-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("TOLVENORDEVDIR", dir_.c_str(), 1);
    unsetenv("TOLVENORLOCKDIR");
    platform::SetClock(nullptr);
    platform::SetConsole(&console_);
    StartMicroClock();
    files_testing::ResetProgramState();
  }

  void TearDown() override {
    Disconnect();
    files_testing::ClearProgramState();
    platform::SetConsole(nullptr);
    unsetenv("TOLVENORDEVDIR");
    unsetenv("TOLVENORSAMPLEDATA");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A bus of sim/examples.
  static sim::Bus Example(const char* name) {
    sim::Bus bus;
    std::string error;
    EXPECT_TRUE(sim::LoadBus(std::string(SIM_EXAMPLES_DIR) + "/" + name, bus, error)) << error;
    return bus;
  }

  // Starts the bus as COM1 and opens the port at the rate, without parity.
  void StartLine(sim::Bus bus, int32_t rate, sim::SimulatorOptions options = {}) {
    options.linkPath = dir_ + "/com1";
    simulator_ = std::make_unique<sim::Simulator>(std::move(bus), std::move(options));
    std::string error;
    ASSERT_TRUE(simulator_->Start(&error)) << error;
    RunSettings.InitialBaudRate = rate;
    RunSettings.EvenParity = false;
    int openError = 0;
    ASSERT_TRUE(OpenPort(&openError)) << "open error " << openError;
  }

  void Disconnect() {
    ClosePort();
    if (simulator_) simulator_->Stop();
  }

  std::string Out() const { return quillsub_testing::ConsoleShown(console_); }

  std::string dir_;
  platform::ScriptedConsole console_;
  std::unique_ptr<sim::Simulator> simulator_;
};

}  // namespace integration
