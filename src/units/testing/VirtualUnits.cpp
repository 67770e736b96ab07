#include "units/testing/VirtualUnits.h"

#include <string>

#include "platform/Platform.h"
#include "record/UnitRecord.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace units_testing {

sim::UnitConfig TestUnitConfig(uint8_t id) {
  sim::UnitConfig c;
  c.name = "test unit";
  c.cardNumber = 648;
  c.circuitCode = 6;
  c.variantLetter = 2;
  c.variantNumber = 1;
  c.productNumber = 1234;
  c.softwareVersion = 611;
  c.softwareRelease = 4;
  c.buildIncrement = 9;
  c.buildTime = {23, 7, 4, 9, 5, 0};
  c.serialNumber = 100234;
  c.modbusAddress = id;
  c.unitId = id;
  c.unitFlags = kUnitFlagUpdateFiles;
  c.maskFt = 0x0102;
  c.maskRt = 0x0304;
  c.maskNew = 0x0506;
  c.bootLoaderVersion = 3;
  c.bootLoaderRelease = 23;
  c.bootFlags = kBootFlagChecksumEnabled;
  c.mcuType = kMcuLpc4078;
  c.bufferSize = 512;
  c.checksum = 0x12345678;
  c.checkWord = 0xABCD;
  c.restartMs = 0;
  c.bootDelayMs = 0;
  return c;
}

// The responder captures this object by pointer, so it must outlive the line's use of it.
void VirtualUnits::Attach(fake::FakeLine& line) {
  line.responder = [this](fake::FakeLine& l, const Bytes& bytes) { Receive(l, bytes); };
}

// Tests may edit unit or remotes at any time, and the next access notices. The rebuild that
// follows replaces the simulated units, so references from Direct or Remote no longer hold and
// state gathered in the old units is lost.
bool VirtualUnits::Stale() const {
  return !built_ || !(unit == builtUnit_) || !(remotes == builtRemotes_);
}

void VirtualUnits::Build() {
  sim::Bus bus;
  bus.unit = unit;
  bus.remotes = remotes;
  std::string error;
  if (!sim::FinishBus(bus, error)) ADD_FAILURE() << "virtual unit: " << error;
  const uint64_t now = platform::TickCount();
  direct_ = std::make_unique<sim::Unit>(bus.unit, true, now);
  remoteUnits_.clear();
  std::vector<sim::Unit*> relayed;
  for (size_t i = 0; i < bus.remotes.size(); ++i) {
    remoteUnits_.push_back(
        std::make_unique<sim::Unit>(bus.remotes[i], false, now, static_cast<uint32_t>(i) + 2));
    relayed.push_back(remoteUnits_.back().get());
  }
  // A ResetSystem of the unit on the port restarts its bus too.
  direct_->RelayFor(relayed);
  builtUnit_ = unit;
  builtRemotes_ = remotes;
  built_ = true;
}

sim::Unit& VirtualUnits::Direct() {
  if (Stale()) Build();
  const uint64_t now = platform::TickCount();
  direct_->Advance(now);
  for (auto& remote : remoteUnits_) remote->Advance(now);
  return *direct_;
}

sim::Unit* VirtualUnits::Remote(uint8_t id) {
  Direct();
  for (auto& remote : remoteUnits_) {
    if (remote->Id() == id) return remote.get();
  }
  return nullptr;
}

sim::Unit* VirtualUnits::Route(uint8_t address) {
  sim::Unit& direct = Direct();
  if (direct.AnswersAt(address)) return &direct;
  // The direct unit wins if a remote shares the address, and remotes can be reached only while it
  // is online and running its software.
  if (!direct.Online() || direct.Mode() != sim::UnitMode::kSoftware) return nullptr;
  for (auto& remote : remoteUnits_) {
    if (remote->AnswersAt(address)) return remote.get();
  }
  return nullptr;
}

bool VirtualUnits::Hears(const fake::FakeLine& line) {
  const sim::Unit& direct = Direct();
  if (line.settings.parity_on && !line.settings.even_parity) return false;  // odd: never
  const sim::LineSettings at{static_cast<uint32_t>(line.settings.baud_rate),
                             line.settings.stop_bits == 2, line.settings.parity_on};
  return direct.Online() && at == direct.Listening();
}

// Goes straight to the addressed unit, without line settings, faults or framing, so the packet
// must come without its CRC.
std::optional<Bytes> VirtualUnits::Reply(const Bytes& packet) {
  sim::Unit* target = packet.empty() ? nullptr : Route(packet[0]);
  if (target == nullptr) return std::nullopt;
  handled.push_back(packet);
  return target->Handle(packet, platform::TickCount());
}

Bytes VirtualUnits::Answer(const Bytes& packet, bool lengthHeader) {
  sim::Unit* target = packet.empty() ? nullptr : Route(packet[0]);
  if (target == nullptr) return {};
  const uint64_t now = platform::TickCount();
  const int command = sim::CommandOf(packet);
  // A swallowed command never reaches the unit and is not in handled, whereas a dropped reply is
  // discarded further down, after the unit has processed the command.
  if (target->Faults().Swallows(command, now)) return {};
  handled.push_back(packet);
  std::optional<Bytes> reply = target->Handle(packet, now);
  if (!reply) return {};
  const sim::FaultSet::ReplyFaults faults = target->Faults().ForReply(command);
  if (faults.drop) return {};
  if (faults.wrongEcho) sim::WrongEcho(*reply);
  const sim::LengthHeaderMode mode = target->Config().lengthHeader;
  const bool header = mode == sim::LengthHeaderMode::kAlways ||
                      (mode == sim::LengthHeaderMode::kMirror && lengthHeader);
  Bytes bytes;
  // The second byte is the reply size plus two, modulo 256: a 6-byte reply gives 8, and one of 254
  // bytes gives 0.
  if (header) bytes = {0xF1, static_cast<uint8_t>((reply->size() + 2) & 0xFF)};
  const Bytes framed = frame_testing::Framed(*reply);
  bytes.insert(bytes.end(), framed.begin(), framed.end());
  // Corrupting before the junk is put in front makes the index count from the header or frame, not
  // from the junk.
  if (faults.corruptIndex) sim::Corrupt(bytes, *faults.corruptIndex);
  if (faults.junk > 0) {
    const Bytes junk = target->Faults().Junk(faults.junk);
    bytes.insert(bytes.begin(), junk.begin(), junk.end());
  }
  return bytes;
}

bool VirtualUnits::AwaitsRest(const Bytes& packet) {
  if (packet.empty()) return false;
  // A unit off the line (restarting) still tells the length of its requests.
  sim::Unit* target = Route(packet[0]);
  if (target == nullptr) target = &Direct();
  const sim::LengthHint hint = target->RequestLength(packet.data(), packet.size());
  // The packet's length plus its CRC.
  return hint.kind == sim::LengthHint::kKnown && packet.size() < hint.length + 2;
}

void VirtualUnits::Receive(fake::FakeLine& line, const Bytes& bytes) {
  heard.push_back({bytes, line.settings.baud_rate, line.settings.parity_on});
  sim::Unit& direct = Direct();
  if (direct.Mode() == sim::UnitMode::kBlank) {
    if (!answering || !Hears(line)) return;
    std::optional<Bytes> reply = direct.HandleIsp(bytes, platform::TickCount());
    if (reply) line.Push(*reply);
    return;
  }
  // The program's transmit ring can hand a long frame over in two writes (when the frame
  // wraps round the ring's end): the start of a frame whose known length is not yet there
  // waits for the rest.
  Bytes whole = std::move(partial_);
  partial_.clear();
  whole.insert(whole.end(), bytes.begin(), bytes.end());
  // A length header alone (or its first byte) is the start of a frame too.
  const bool headerOnly = !whole.empty() && whole[0] == 0xF1 && whole.size() <= 2;
  const bool lengthHeader = whole.size() > 2 && whole[0] == 0xF1;
  Bytes packet(whole.begin() + (lengthHeader ? 2 : 0), whole.end());
  // A length header counts the packet and its CRC (modulo 256).
  const bool headerAwaitsRest = headerOnly || (lengthHeader && packet.size() < whole[1]);
  if (headerAwaitsRest || AwaitsRest(packet)) {
    partial_ = std::move(whole);
    return;
  }
  if (packet.size() < 3 || Crc16(packet.data(), packet.size()) != 0) {
    // The serial programming probe of a blank chip is no frame, and no unit takes it.
    const bool probe = whole == Bytes{'?'} || (whole.size() > 1 && whole[0] == 'S');
    if (strictFrames && !probe) {
      std::string hex;
      for (uint8_t b : whole) hex += " " + std::to_string(b);
      ADD_FAILURE() << "damaged request:" << hex;
    }
    return;
  }
  packet.erase(packet.end() - 2, packet.end());  // the CRC
  requests.push_back(packet);
  if (intercept && intercept(line, packet)) return;
  if (!answering || !Hears(line)) return;
  const Bytes reply = Answer(packet, lengthHeader);
  if (!reply.empty()) line.Push(reply);
}

}  // namespace units_testing

}  // namespace firmcaster
