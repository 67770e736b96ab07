// The fixture of the unit layer's tests: an in-memory COM1 whose far end is the virtual unit
// (the unit on the port and the remote units on its bus, testing/VirtualUnits.h), a virtual
// clock, and a scripted console that shows the debug output. Compiled once, in units_testing
// (testing/RpcTesting.cpp).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "protocol/testing/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/testing/VirtualUnits.h"

namespace firmcaster {

namespace units_testing {

using frame_testing::Bytes;
using frame_testing::Framed;
using frame_testing::Get16;
using frame_testing::Get32;
using frame_testing::Put16;
using frame_testing::Put32;

// The four echo bytes of a reply to the command from the address.
inline Bytes Head(uint8_t address, uint8_t command) { return {address, 0x45, 0x10, command}; }

class UnitsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The unit's reply packet to the request (no CRC), for a hand-written responder that
  // changes what the unit would send.
  std::optional<Bytes> UnitReply(const Bytes& request) { return bus.Reply(request); }
  // A remote unit on the bus of the unit on the port, answering at `id`.
  sim::UnitConfig& AddRemote(uint8_t id) {
    remotes.push_back(TestUnitConfig(id));
    return remotes.back();
  }
  // Nothing on the line answers any more.
  void Silence() { bus.answering = false; }

  // Console output, with a held-back line end counted as written.
  std::string RawOut() const { return quillsub_testing::ConsoleShown(console); }
  // The console output without the packet engine's own lines ("[NO DATA]", "READ ERROR:
  // ..."), which tell about the line rather than about the command.
  std::string Out() const;
  void ClearOut() {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
  }
  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }
  int Occurrences(const std::string& text) const {
    return quillsub_testing::CountOccurrences(Out(), text);
  }
  // RPC requests of the command, in order.
  std::vector<Bytes> Sent(uint8_t command) const;

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  VirtualUnits bus;
  sim::UnitConfig& unit = bus.unit;                // the unit on the port
  std::vector<sim::UnitConfig>& remotes = bus.remotes;
  std::vector<Bytes>& requests = bus.requests;     // every request packet, in order
  // Sees each request first: a framed reply to send in the unit's place (an empty one for no
  // answer at all), or nothing to let the unit answer.
  std::function<std::optional<Bytes>(const Bytes& request)> script;
};

}  // namespace units_testing

}  // namespace firmcaster
