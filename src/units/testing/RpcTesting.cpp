#include "units/RpcTesting.h"

#include "protocol/LinkState.h"

namespace units_testing {

std::optional<Bytes> TestUnit::Answer(const Bytes& request) {
    if (request.size() == 2 && request[1] == 0x41) return Bytes{request[0], 0x42};
    if (request.size() < 4 || request[1] != 0x45 || request[2] != 0x10) return std::nullopt;
    const uint8_t command = request[3];
    Bytes r = Head(request[0], command);
    const bool boot = bootLoader;
    switch (command) {
      case 0x10:
        Put16(r, card);
        Put16(r, circuit);
        Put16(r, static_cast<uint16_t>(version));
        if (version >= 600) {
          r.push_back(buildIncrement);
          r.push_back(variant != 0 ? variant : 0xFF);
        } else {
          Put16(r, product);
        }
        return r;
      case 0x11:
        if (boot) return std::nullopt;
        bootLoader = true;
        return r;
      case 0x12:
        if (!boot) return std::nullopt;
        r.push_back(static_cast<uint8_t>(mcu << 4 | (bootVersion & 0x0F)));
        return r;
      case 0x13:
        if (!boot) return std::nullopt;
        r.push_back(0);
        r.push_back(mcu);
        r.push_back(bootVersion);
        r.push_back(bootRelease);
        Put32(r, checksum);
        r.push_back(bootFlags);
        return r;
      case 0x14: {
        if (boot || version < 600) return std::nullopt;
        r.push_back(static_cast<uint8_t>(33 + advancedOptional));
        r.push_back(0);
        r.push_back(mcu);
        r.push_back(bootVersion);
        r.push_back(bootRelease);
        Put16(r, card);
        Put16(r, circuit);
        r.push_back(variantLetter);
        r.push_back(variantNumber);
        Put16(r, static_cast<uint16_t>(version));
        r.push_back(release);
        r.push_back(buildIncrement);
        r.insert(r.end(), buildTime, buildTime + 6);
        Put32(r, checksum);
        Put16(r, checkWord);
        Put32(r, serial);
        Put16(r, product);
        const uint8_t optional[] = {modbus, unitFlags, bootFlags,
                                    static_cast<uint8_t>(variant != 0 ? variant : 0xFF)};
        for (int i = 0; i < advancedOptional; ++i) r.push_back(i < 4 ? optional[i] : 0xEE);
        return r;
      }
      case 0x15:
        if (boot || version < 220) return std::nullopt;
        r.push_back(24);
        r.push_back(information.empty() ? 0 : 1);
        Put16(r, maskFt);
        Put16(r, maskRt);
        Put16(r, maskNew);
        Put32(r, serial);
        for (int i = 0; i < 7; ++i) r.push_back(0);
        r.insert(r.end(), buildTime, buildTime + 6);
        r.push_back(static_cast<uint8_t>(information.size()));
        return r;
      case 0x16:
        if (boot) return std::nullopt;
        r.insert(r.end(), information.begin(), information.end());
        return r;
      case 0x17:
        if (boot) return std::nullopt;
        r.push_back(static_cast<uint8_t>(remotes.size()));
        r.insert(r.end(), remotes.begin(), remotes.end());
        return r;
      case 0x18:
        if (boot) return std::nullopt;
        return r;
      case 0x1B:
        if (boot) return std::nullopt;
        r.push_back(modbus);
        return r;
      case 0x1C:
        if (boot) return std::nullopt;
        r.push_back(vcom);
        return r;
      case 0x1F:
      case 0x91:
        if (!boot || (command == 0x1F ? bootRelease < 11 : bootRelease != 10)) return std::nullopt;
        Put16(r, bufferSize);
        return r;
      case 0x32:
        bootLoader = false;
        return r;
      case 0x33:
        if (boot) return std::nullopt;
        r.push_back(notReadyPolls > 0 ? 0 : 1);
        if (notReadyPolls > 0) --notReadyPolls;
        return r;
      case 0x34:
        if (boot) return std::nullopt;
        r.push_back(static_cast<uint8_t>(debugLogs.size()));
        for (uint16_t id : debugLogs) Put16(r, id);
        return r;
      default:
        return std::nullopt;
    }
  }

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
    line->responder = [this](fake::FakeLine& l, const Bytes& frame) { Receive(l, frame); };
    ports.Install();
    ResetLinkState();
    RunLink.BootAddress = 1;
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    units = {&unit};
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

void UnitsTest::Receive(fake::FakeLine& l, const Bytes& frame) {
    size_t start = frame.size() > 2 && frame[0] == 0xF1 ? 2 : 0;
    Bytes packet(frame.begin() + start, frame.end());
    if (packet.size() < 3 || Crc16(packet.data(), packet.size()) != 0) {
      ADD_FAILURE() << "damaged request";
      return;
    }
    packet.resize(packet.size() - 2);
    requests.push_back(packet);
    if (script) {
      std::optional<Bytes> scripted = script(packet);
      if (scripted) {
        l.Push(*scripted);
        return;
      }
    }
    for (TestUnit* u : units) {
      if (u->AnswersAt() != packet[0]) continue;
      std::optional<Bytes> reply = u->Answer(packet);
      if (reply) l.Push(Framed(*reply));
      return;
    }
  }

std::string UnitsTest::Out() const {
    const std::string raw = RawOut();
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find("\r\n", start);
      end = end == std::string::npos ? raw.size() : end + 2;
      const std::string piece = raw.substr(start, end - start);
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
