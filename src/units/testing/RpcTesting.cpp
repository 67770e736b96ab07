#include "units/testing/RpcTesting.h"

#include "protocol/LinkState.h"

namespace firmcaster {

namespace units_testing {

void UnitsTest::SetUp() {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    RunSettings = RunSettingsRecord{};
    RunSettings.DebugOn = true;
    RunSettings.PortNumber = 1;
    RunSettings.UnitId = 5;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    RunLog = RunLogState{};
    unsetenv("TOLVENORCATALOGUE");
    line = &ports.Add(1);
    bus.Attach(*line);
    // A script result of nullopt lets the bus answer, an empty packet swallows the request in
    // silence, and other bytes are pushed as the reply.
    bus.intercept = [this](fake::FakeLine& l, const Bytes& packet) {
      if (!script) return false;
      std::optional<Bytes> scripted = script(packet);
      if (!scripted) return false;
      if (!scripted->empty()) l.Push(*scripted);
      return true;
    };
    ports.Install();
    ResetLinkState();
    RunLink.BootAddress = 1;
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
  }

void UnitsTest::TearDown() {
    ResetLinkState();
    fake::FakePorts::Uninstall();
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

std::string UnitsTest::Out() const {
    const std::string raw = RawOut();
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find("\r\n", start);
      end = end == std::string::npos ? raw.size() : end + 2;
      const std::string piece = raw.substr(start, end - start);
      // A piece holds at least one character because start is below the size, so piece[0] is
      // valid.
      if (piece[0] != '[' && piece.rfind("READ ERROR", 0) != 0) out += piece;
      start = end;
    }
    return out;
  }

std::vector<Bytes> UnitsTest::Sent(uint8_t command) const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() >= 4 && r[1] == 0x45 && r[3] == command) found.push_back(r);
    }
    return found;
  }

}  // namespace units_testing

}  // namespace firmcaster
