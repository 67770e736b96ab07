// The fixture of the file layer's tests: an in-memory COM1 whose far end is the virtual unit
// (units/testing/VirtualUnits.h), which keeps the unit's files (by drive and file number, with
// properties) and the strings EEPROM and answers the file requests, the read-ahead requests
// and the windowed block writes; a virtual clock; and a scripted console that shows the debug
// output. Compiled once, in files_testing (testing/RemoteFileAccessTesting.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "files/RemoteFileAccess.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "protocol/testing/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "protocol/Window.h"
#include "serial/testing/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/testing/VirtualUnits.h"

namespace firmcaster {

namespace files_testing {

using frame_testing::Bytes;
using frame_testing::Framed;
using frame_testing::Get16;
using frame_testing::Get32;
using frame_testing::Put16;
using frame_testing::Put32;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The program's state as a run starts it, with -d, for COM1, the flash programmer at
// address 1 and no window mode: run settings, output gates, console line, run log, trace
// depth, port counters, packet engine, windows and the remote file.
void ResetProgramState();

// Leaves nothing of a test behind for the next one.
void ClearProgramState();

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Console output, with a held-back line end counted as written.
  std::string Out() const { return quillsub_testing::ConsoleShown(console); }
  void ClearOut() {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
  }
  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }
  int Occurrences(const std::string& text) const {
    return quillsub_testing::CountOccurrences(Out(), text);
  }
  // After a fatal end inside a test: the link state the fatal report left behind (the port
  // it closed, the remote file, the trace depth) back to the start of a run and COM1 open
  // again; the run settings stay as the test set them.
  void AfterFatalEnd();
  // Requests of the RPC sub-function (0x10nn), in order.
  std::vector<Bytes> Sent(uint8_t subFunction) const;
  // Read-ahead requests ('G' '0'), in order.
  std::vector<Bytes> ReadAheads() const;
  // Windowed data blocks ('G' '2' or 'H' 0x04 '2'), in order.
  std::vector<Bytes> Blocks() const;
  // A file the unit holds when the test starts talking (in place of one of that name).
  void AddFile(uint8_t drive, uint16_t fileNo, const Bytes& data, const Bytes& properties = {});
  // What the unit holds now: a file's data and properties (empty when there is none), its
  // open file, its strings EEPROM.
  Bytes FileData(uint8_t drive, uint16_t fileNo);
  Bytes FileProperties(uint8_t drive, uint16_t fileNo);
  bool UnitHasOpen(uint8_t drive, uint16_t fileNo) { return bus.Direct().Files().IsOpen(drive, fileNo); }
  const Bytes& Eeprom() { return bus.Direct().Eeprom().Bytes(); }
  // The offsets of the WriteStringsBlock requests that reached the unit, in order.
  std::vector<uint32_t> StringsWrites() const;
  // The unit's reply packet to a request (no CRC), for a hand-written responder that changes
  // what the unit would send.
  std::optional<Bytes> UnitReply(const Bytes& request) { return bus.Reply(request); }
  // Hand-written: the replies to the first `n` read-ahead requests are held back and then
  // sent all at once in reverse order, which no unit does.
  void ReverseFirstReadAheads(int n);
  // Nothing on the line answers any more.
  void Silence() { bus.answering = false; }

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  units_testing::VirtualUnits bus;
  sim::UnitConfig& unit = bus.unit;  // software 6.11 at address 5
  std::vector<sim::UnitConfig>& remotes = bus.remotes;
  Unit software;    // a unit running its software 6.11 at address 5
  Unit programmer;  // the same unit running the flash programmer
  std::vector<Bytes>& requests = bus.requests;
  // Sees each request packet first and may answer it itself (returning true); otherwise the
  // unit answers when it is addressed.
  std::function<bool(fake::FakeLine&, const Bytes&)> script;
};

}  // namespace files_testing

}  // namespace firmcaster
