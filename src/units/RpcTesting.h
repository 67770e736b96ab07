// The fixture of the unit layer's tests: an in-memory COM1 with units at its far end that
// answer the unit commands from their settings, a virtual clock, and a scripted console that
// shows the debug output. Compiled once, in units_testing (testing/RpcTesting.cpp).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubTesting.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "protocol/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "serial/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

namespace units_testing {

using frame_testing::Bytes;
using frame_testing::Framed;
using frame_testing::Get16;
using frame_testing::Get32;
using frame_testing::Put16;
using frame_testing::Put32;


// The four echo bytes of a reply to the command from the address.
inline Bytes Head(uint8_t address, uint8_t command) { return {address, 0x45, 0x10, command}; }

// One unit as the tests play it: what it reports about itself and where it answers. In its
// software it answers at `address`; in its boot loader at address 1.
struct TestUnit {
  uint8_t address = 5;
  bool bootLoader = false;
  uint16_t card = 648;
  uint16_t circuit = 6;
  uint8_t variantLetter = 2;
  uint8_t variantNumber = 1;
  int16_t version = 611;
  uint8_t release = 4;
  uint8_t buildIncrement = 9;
  uint8_t variant = 0;  // sent as 0xFF when 0
  uint16_t product = 1234;
  uint32_t serial = 100234;
  uint8_t buildTime[6] = {23, 7, 4, 9, 5, 0};
  uint32_t checksum = 0x12345678;
  uint16_t checkWord = 0xABCD;
  uint8_t mcu = kMcuLpc4078;
  uint8_t bootVersion = 3;
  uint8_t bootRelease = 23;
  uint8_t bootFlags = kBootFlagChecksumEnabled;
  uint8_t modbus = 5;
  uint8_t unitFlags = kUnitFlagUpdateFiles;
  int advancedOptional = 4;  // optional bytes after the 33 fixed ones of ReadAdvancedInfo
  uint16_t maskFt = 0x0102;
  uint16_t maskRt = 0x0304;
  uint16_t maskNew = 0x0506;
  std::string information;
  std::vector<uint8_t> remotes;  // what ListRemoteUnits reports
  uint8_t vcom = 0;
  uint16_t bufferSize = 512;
  int notReadyPolls = 0;  // IsUnitReady answers "not ready" this many times first
  std::vector<uint16_t> debugLogs;

  uint8_t AnswersAt() const { return bootLoader ? 1 : address; }

  // The reply packet (without CRC) to a request packet addressed to this unit; nothing
  // for a command this program of the unit does not know.
  std::optional<Bytes> Answer(const Bytes& request);
};

class UnitsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The far end: every write is one frame. A script may answer first (a framed reply, or
  // nothing at all with an empty one); otherwise the unit the packet is addressed to does.
  void Receive(fake::FakeLine& l, const Bytes& frame);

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
  TestUnit unit;                 // the unit on the port
  std::vector<TestUnit*> units;  // every unit that answers on the line
  std::vector<Bytes> requests;   // every request packet, in order
  std::function<std::optional<Bytes>(const Bytes& request)> script;
};

}  // namespace units_testing
