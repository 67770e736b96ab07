// The fixture of the file layer's tests: an in-memory COM1 with a unit at its far end that
// keeps a small file system (files by drive and file number, with properties) and an
// EEPROM strings file, and answers the file requests, the read-ahead requests and the
// windowed block writes; a virtual clock; and a scripted console that shows the debug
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
#include "QuillSub/QuillSubTesting.h"
#include "files/RemoteFileAccess.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "protocol/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "protocol/Window.h"
#include "serial/FakeSerialDevice.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"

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

// The four checksums the unit keeps for a file: sums and rotating XORs over two interleaved
// halves of the little-endian words, the data padded to whole 256-byte groups.
void UnitChecksums(const Bytes& data, uint32_t sums[4]);

struct FakeFile {
  Bytes data;
  Bytes properties;
};

// A unit with a file system. It answers at `address` while its software runs and at
// BootAddress while the flash programmer runs.
struct FileUnit {
  uint8_t address = 5;
  bool programmer = false;
  std::map<std::pair<uint8_t, uint16_t>, FakeFile> files;
  // The file the unit has open and how far a windowed write has come.
  std::optional<std::pair<uint8_t, uint16_t>> open;
  uint32_t writeEnd = 0;
  // Faults and variations.
  std::set<uint32_t> refuseOnce;       // file-block offsets refused the first time
  std::optional<uint8_t> readCount;    // count byte of every ReadFile reply
  std::optional<uint32_t> readLimit;   // ReadFile serves no byte from here on
  std::optional<uint32_t> flipOnRead;  // file offset whose byte reads back inverted
  bool longReadAhead = false;          // read-ahead replies in the 'H' form
  int reverseFirstReadAhead = 0;       // the first n read-ahead replies come in reverse
  std::vector<Bytes> heldReadAhead;
  std::set<uint32_t> dropReadAheadOnce;  // read-ahead offsets not answered the first time
  // The strings file in the EEPROM.
  uint8_t eepromState = 1;
  Bytes eeprom = Bytes(4096, 0);
  uint8_t stringsStatus = 0;
  std::vector<uint32_t> stringsWrites;  // offsets in order
  std::optional<uint32_t> flipStringsOnVerify;

  uint8_t AnswersAt() const { return programmer ? RunLink.BootAddress : address; }

  FakeFile* OpenFile() { return open ? &files[*open] : nullptr; }

  // Answers one request packet (address first, no CRC): the replies to push, in order.
  std::vector<Bytes> Answer(const Bytes& p);

  std::vector<Bytes> ReadAhead(const Bytes& p);

  // A windowed block: written when it continues the file, refused when it would leave a
  // gap (an earlier block went missing) or when the test says so.
  std::vector<Bytes> WriteBlock(const Bytes& p, size_t at);
};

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

  // The far end: every write is one frame. The script sees each packet first and may answer
  // it itself (returning true); otherwise the unit answers when it is addressed.
  void Receive(fake::FakeLine& l, const Bytes& frame);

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
  void AddFile(uint8_t drive, uint16_t fileNo, const Bytes& data, const Bytes& properties = {}) {
    unit.files[{drive, fileNo}] = FakeFile{data, properties};
  }
  const Bytes& FileData(uint8_t drive, uint16_t fileNo) { return unit.files[{drive, fileNo}].data; }

  platform::VirtualClock clock;
  platform::ScriptedConsole console;
  fake::FakePorts ports;
  fake::FakeLine* line = nullptr;
  FileUnit unit;
  Unit software;    // a unit running its software 6.11 at address 5
  Unit programmer;  // the same unit running the flash programmer
  std::vector<Bytes> requests;
  std::function<bool(fake::FakeLine&, const Bytes&)> script;
};

}  // namespace files_testing
