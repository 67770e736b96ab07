// The fixture of the file layer's tests: an in-memory COM1 with a unit at its far end that
// keeps a small file system (files by drive and file number, with properties) and an
// EEPROM strings file, and answers the file requests, the read-ahead requests and the
// windowed block writes; a virtual clock; and a scripted console that shows the debug
// output.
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
#include "protocol/Crc16.h"
#include "protocol/FrameTesting.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/UnitRecord.h"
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
inline void UnitChecksums(const Bytes& data, uint32_t sums[4]) {
  Bytes padded = data;
  padded.resize((data.size() + 255) / 256 * 256, 0);
  sums[0] = sums[1] = sums[2] = sums[3] = 0;
  for (size_t i = 0; i * 4 < padded.size(); ++i) {
    const uint32_t w = uint32_t{padded[4 * i]} | uint32_t{padded[4 * i + 1]} << 8 |
                       uint32_t{padded[4 * i + 2]} << 16 | uint32_t{padded[4 * i + 3]} << 24;
    const size_t r = i % 4;
    if (r == 0 || r == 2)
      sums[0] += w;
    else
      sums[3] += w;
    uint32_t& x = (r == 0 || r == 3) ? sums[1] : sums[2];
    x = ((x & 1u) << 31 | x >> 1) ^ w;
  }
}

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

  uint8_t AnswersAt() const { return programmer ? BootAddress : address; }

  FakeFile* OpenFile() { return open ? &files[*open] : nullptr; }

  // Answers one request packet (address first, no CRC): the replies to push, in order.
  std::vector<Bytes> Answer(const Bytes& p) {
    if (p.size() >= 11 && p[1] == 'G' && p[2] == '0') return ReadAhead(p);
    if (p.size() >= 11 && p[1] == 'G' && p[2] == '2') return WriteBlock(p, 3);
    if (p.size() >= 12 && p[1] == 'H' && (p[2] & 0x0F) == 4 && p[3] == '2') {
      return WriteBlock(p, 4);
    }
    if (p.size() < 4 || p[1] != 0x45 || p[2] != 0x10) return {};
    Bytes r = {p[0], 0x45, 0x10, p[3]};
    const auto key = std::make_pair(p.size() > 6 ? p[4] : uint8_t{0},
                                    static_cast<uint16_t>(p.size() > 6 ? Get16(p, 5) : 0));
    auto FileEcho = [&] {
      r.push_back(key.first);
      Put16(r, key.second);
    };
    switch (p[3]) {
      case 0x26: {  // OpenFile
        const bool exists = files.count(key) != 0;
        if (exists) open = key;
        FileEcho();
        r.push_back(exists ? 0 : 1);
        return {r};
      }
      case 0x29:  // CreateFile
        files[key] = FakeFile{};
        open = key;
        writeEnd = 0;
        FileEcho();
        r.push_back(0);
        return {r};
      case 0x2C:  // CloseFile
        FileEcho();
        r.push_back(open ? 0 : 1);
        open.reset();
        return {r};
      case 0x27: {  // ReadFile
        const uint32_t offset = Get32(p, 7);
        const Bytes& data = files[key].data;
        const uint32_t size =
            std::min(static_cast<uint32_t>(data.size()), readLimit.value_or(0xFFFFFFFFu));
        const uint32_t n = offset >= size ? 0 : std::min<uint32_t>(p[11], size - offset);
        FileEcho();
        Put32(r, offset);
        r.push_back(readCount ? *readCount : static_cast<uint8_t>(n));
        for (uint32_t i = 0; i < n && !(readCount && *readCount == 0xFF); ++i) {
          r.push_back(data[offset + i] ^ (flipOnRead == offset + i ? 0xFF : 0));
        }
        return {r};
      }
      case 0x2B: {  // SetFileProperties
        files[key].properties.assign(p.begin() + 8, p.begin() + 8 + p[7]);
        FileEcho();
        r.push_back(0);
        return {r};
      }
      case 0x2F: {  // GetFileAttributes
        const bool exists = files.count(key) != 0;
        const FakeFile file = exists ? files[key] : FakeFile{};
        uint32_t sums[4];
        UnitChecksums(file.data, sums);
        FileEcho();
        r.push_back(exists ? 0 : 1);
        Put32(r, static_cast<uint32_t>(file.data.size()));
        for (uint32_t s : sums) Put32(r, s);
        r.push_back(static_cast<uint8_t>(file.properties.size()));
        r.insert(r.end(), file.properties.begin(), file.properties.end());
        return {r};
      }
      case 0x58:  // GetStringFileAttributes
        r.push_back(eepromState);
        r.insert(r.end(), eeprom.begin(), eeprom.begin() + 12);
        return {r};
      case 0x59: {  // WriteStringsBlock
        const uint32_t offset = Get32(p, 4);
        const uint8_t n = p[8];
        if (eeprom.size() < offset + n) eeprom.resize(offset + n);
        std::copy(p.begin() + 9, p.begin() + 9 + n, eeprom.begin() + offset);
        stringsWrites.push_back(offset);
        Put32(r, offset);
        r.push_back(n);
        r.push_back(stringsStatus);
        return {r};
      }
      case 0x5A: {  // VerifyStringsBlock
        const uint32_t offset = Get32(p, 4);
        const uint8_t n = p[8];
        Put32(r, offset);
        r.push_back(n);
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t at = offset + i;
          const uint8_t b = at < eeprom.size() ? eeprom[at] : 0;
          r.push_back(b ^ (flipStringsOnVerify == at ? 0xFF : 0));
        }
        return {r};
      }
      default:
        return {};
    }
  }

  std::vector<Bytes> ReadAhead(const Bytes& p) {
    const uint8_t drive = p[3];
    const uint16_t fileNo = static_cast<uint16_t>(Get16(p, 4));
    const uint32_t offset = Get32(p, 6);
    if (dropReadAheadOnce.erase(offset) != 0) return {};
    const Bytes& data = files[{drive, fileNo}].data;
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t n = offset >= size ? 0 : std::min<uint32_t>(p[10], size - offset);
    Bytes r = longReadAhead ? Bytes{p[0], 'H', 0x14, '1'} : Bytes{p[0], 'G', '1'};
    r.push_back(drive);
    Put16(r, fileNo);
    Put32(r, offset);
    r.push_back(static_cast<uint8_t>(n));
    r.insert(r.end(), data.begin() + std::min(offset, size),
             data.begin() + std::min(offset, size) + n);
    if (static_cast<int>(heldReadAhead.size()) < reverseFirstReadAhead) {
      heldReadAhead.push_back(r);
      if (static_cast<int>(heldReadAhead.size()) < reverseFirstReadAhead) return {};
      std::vector<Bytes> out(heldReadAhead.rbegin(), heldReadAhead.rend());
      return out;
    }
    return {r};
  }

  // A windowed block: written when it continues the file, refused when it would leave a
  // gap (an earlier block went missing) or when the test says so.
  std::vector<Bytes> WriteBlock(const Bytes& p, size_t at) {
    const uint8_t drive = p[at];
    const uint16_t fileNo = static_cast<uint16_t>(Get16(p, at + 1));
    const uint32_t offset = Get32(p, at + 3);
    const uint8_t n = p[at + 7];
    Bytes r = {p[0], 'G', '3', drive};
    Put16(r, fileNo);
    Put32(r, offset);
    r.push_back(n);
    FakeFile* file = OpenFile();
    if (refuseOnce.erase(offset) != 0 || offset > writeEnd || file == nullptr) {
      r[2] = '4';
      r.push_back(0);
      return {r};
    }
    if (file->data.size() < offset + n) file->data.resize(offset + n);
    std::copy(p.begin() + at + 8, p.begin() + at + 8 + n, file->data.begin() + offset);
    writeEnd = std::max<uint32_t>(writeEnd, offset + n);
    r.push_back(0);
    return {r};
  }
};

// The program's state as a run starts it, with -d, for COM1, the flash programmer at
// address 1 and no window mode: run settings, output gates, console line, run log, trace
// depth, port counters, packet engine, windows and the remote file.
inline void ResetProgramState() {
  RunSettings = RunSettingsRecord{};
  RunSettings.DebugOn = true;
  RunSettings.PortNumber = 1;
  InstallOutputGates();
  ConsoleLine = ConsoleLineState{};
  RunLog = RunLogState{};
  TraceDepth = 0;
  ResetPortIo();
  ResetPacketEngine();
  ResetWindows();
  ResetRemoteFileAccess();
  BootAddress = 1;
  DuplexComms = false;
  BufferedProtocol = false;
  LongFramesAllowed = false;
}

// Leaves nothing of a test behind for the next one.
inline void ClearProgramState() {
  ResetRemoteFileAccess();
  ResetWindows();
  ResetPacketEngine();
  ResetPortIo();
  BootAddress = 0;
  DuplexComms = false;
  LongFramesAllowed = false;
  TraceDepth = 0;
  RunSettings = RunSettingsRecord{};
  OutputGates = SinkGates{};
  ConsoleLine = ConsoleLineState{};
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    ResetProgramState();
    line = &ports.Add(1);
    line->responder = [this](fake::FakeLine& l, const Bytes& frame) { Receive(l, frame); };
    ports.Install();
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    ReplyTimeout = BaseReplyTimeout;
    software.Mode = modeTolvenorSoftware;
    software.Address = 5;
    software.SoftwareVersion = 611;
    software.McuType = kMcuLpc4078;
    programmer.Mode = modeFlashProgrammer;
    programmer.Address = 5;
    programmer.McuType = kMcuLpc4078;
  }
  void TearDown() override {
    RunPort.Reset();
    fake::FakePorts::Uninstall();
    ClearProgramState();
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

  // The far end: every write is one frame. The script sees each packet first and may answer
  // it itself (returning true); otherwise the unit answers when it is addressed.
  void Receive(fake::FakeLine& l, const Bytes& frame) {
    const size_t start = frame.size() > 2 && frame[0] == 0xF1 ? 2 : 0;
    Bytes packet(frame.begin() + start, frame.end());
    if (packet.size() < 3 || Crc16(packet.data(), packet.size()) != 0) {
      ADD_FAILURE() << "damaged request";
      return;
    }
    packet.resize(packet.size() - 2);
    requests.push_back(packet);
    if (script && script(l, packet)) return;
    if (packet[0] != unit.AnswersAt()) return;
    for (const Bytes& reply : unit.Answer(packet)) l.Push(Framed(reply));
  }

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
  // Requests of the RPC sub-function (0x10nn), in order.
  std::vector<Bytes> Sent(uint8_t subFunction) const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() >= 4 && r[1] == 0x45 && r[2] == 0x10 && r[3] == subFunction) found.push_back(r);
    }
    return found;
  }
  // Read-ahead requests ('G' '0'), in order.
  std::vector<Bytes> ReadAheads() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() == 11 && r[1] == 'G' && r[2] == '0') found.push_back(r);
    }
    return found;
  }
  // Windowed data blocks ('G' '2' or 'H' 0x04 '2'), in order.
  std::vector<Bytes> Blocks() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if ((r[1] == 'G' && r[2] == '2') || (r[1] == 'H' && r[3] == '2')) found.push_back(r);
    }
    return found;
  }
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
