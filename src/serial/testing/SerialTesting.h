// The fixture of the serial layer's tests: an in-memory machine with COM4, a virtual clock,
// a scripted console that shows the debug output, and a comm-error reporter that keeps
// every message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace serial_testing {

class SerialTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 4;

  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    ConsoleLine = ConsoleLineState{};
    RunLog = RunLogState{};
    RunSettings = RunSettingsRecord{};
    RunSettings.PortNumber = kPort;
    RunSettings.DebugOn = true;
    InstallOutputGates();
    Reports().clear();
    CommErrorReporter = &Collect;
    unsetenv("TOLVENORLOCKDIR");
    ResetSerialLink();
    ports.Install();
  }

  void TearDown() override {
    ResetSerialLink();
    fake::FakePorts::Uninstall();
    CommErrorReporter = nullptr;
    unsetenv("TOLVENORLOCKDIR");
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
    OutputGates = SinkGates{};
    RunSettings = RunSettingsRecord{};
  }

  // Every message sent to the comm-error reporter.
  static std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
  }
  // The messages other than the block traces ("<Write..." and "[Read...").
  static std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (const std::string& m : Reports()) {
      if (m.empty() || (m[0] != '<' && m[0] != '[')) errors.push_back(m);
    }
    return errors;
  }
  static void Collect(const char* message) { Reports().push_back(message); }

  // Opens COM4 in the fake machine at 19200 baud.
  fake::FakeLine& OpenLine() {
    fake::FakeLine& line = ports.Add(kPort);
    EXPECT_TRUE(OpenPortDevice(RunPort, kPort, 19200, 2, false, false, false, 0));
    return line;
  }

  uint8_t PendingWrites() const { return static_cast<uint8_t>(RunPort.nextSlot - RunPort.oldestSlot); }

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
};

}  // namespace serial_testing

}  // namespace firmcaster
