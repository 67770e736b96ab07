#include "files/RemoteFileAccessTesting.h"

#include "protocol/LinkState.h"

namespace files_testing {

std::vector<Bytes> FileUnit::Answer(const Bytes& p) {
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

std::vector<Bytes> FileUnit::ReadAhead(const Bytes& p) {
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

std::vector<Bytes> FileUnit::WriteBlock(const Bytes& p, size_t at) {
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

void ResetProgramState() {
  RunSettings = RunSettingsRecord{};
  RunSettings.DebugOn = true;
  RunSettings.PortNumber = 1;
  InstallOutputGates();
  ConsoleLine = ConsoleLineState{};
  RunLog = RunLogState{};
  TraceDepth = 0;
  ResetLinkState();
  ResetRemoteFileAccess();
  RunLink.BootAddress = 1;
}

void ClearProgramState() {
  ResetRemoteFileAccess();
  ResetLinkState();
  TraceDepth = 0;
  RunSettings = RunSettingsRecord{};
  OutputGates = SinkGates{};
  ConsoleLine = ConsoleLineState{};
}

void UnitChecksums(const Bytes& data, uint32_t sums[4]) {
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

void FilesTest::SetUp() {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    ResetProgramState();
    line = &ports.Add(1);
    line->responder = [this](fake::FakeLine& l, const Bytes& frame) { Receive(l, frame); };
    ports.Install();
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    software.Mode = modeTolvenorSoftware;
    software.Address = 5;
    software.SoftwareVersion = 611;
    software.McuType = kMcuLpc4078;
    programmer.Mode = modeFlashProgrammer;
    programmer.Address = 5;
    programmer.McuType = kMcuLpc4078;
  }

void FilesTest::TearDown() {
    RunPort.Reset();
    fake::FakePorts::Uninstall();
    ClearProgramState();
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

void FilesTest::AfterFatalEnd() {
  ResetLinkState();
  ResetRemoteFileAccess();
  RunLink.BootAddress = 1;
  TraceDepth = 0;
  ConsoleLine = ConsoleLineState{};
  ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
  RunSerialLink.ReplyTimeout = BaseReplyTimeout;
}

void FilesTest::Receive(fake::FakeLine& l, const Bytes& frame) {
  const size_t start = frame.size() > 2 && frame[0] == 0xF1 ? 2 : 0;
  Bytes packet(frame.begin() + start, frame.end());
  if (packet.size() < 3 || Crc16(packet.data(), packet.size()) != 0) {
    ADD_FAILURE() << "damaged request";
    return;
  }
  packet.erase(packet.end() - 2, packet.end());  // the CRC (resize: a false GCC 12 -O3 warning)
  requests.push_back(packet);
  if (script && script(l, packet)) return;
  if (packet[0] != unit.AnswersAt()) return;
  for (const Bytes& reply : unit.Answer(packet)) l.Push(Framed(reply));
}

std::vector<Bytes> FilesTest::Sent(uint8_t subFunction) const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() >= 4 && r[1] == 0x45 && r[2] == 0x10 && r[3] == subFunction) found.push_back(r);
    }
    return found;
  }

std::vector<Bytes> FilesTest::ReadAheads() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() == 11 && r[1] == 'G' && r[2] == '0') found.push_back(r);
    }
    return found;
  }

std::vector<Bytes> FilesTest::Blocks() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if ((r[1] == 'G' && r[2] == '2') || (r[1] == 'H' && r[3] == '2')) found.push_back(r);
    }
    return found;
  }

}  // namespace files_testing
