#include "MemoryLine.h"

#include <algorithm>

#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

namespace {

// Whole microseconds, rounded up: the line is never faster than the real one.
uint64_t ByteUs(const LineSettings& settings) {
  return std::max<uint64_t>(1, (ByteTimeNs(settings) + 999) / 1000);
}

}  // namespace

MemoryLine::MemoryLine(const UnitConfig& config, LineSettings programLine)
    : MemoryLine(Bus{config, {}, {}, 1}, programLine) {}

MemoryLine::MemoryLine(const Bus& bus, LineSettings programLine)
    : framer_([this](const uint8_t* bytes, size_t available) {
        if (Unit* unit = Route(bytes[0])) {
          const LengthHint hint = unit->RequestLength(bytes, available);
          if (hint.kind != LengthHint::kNotOurs) return hint;
        }
        return ForeignRequestLength(bytes, available);
      }),
      programLine_(programLine) {
  units_.push_back(std::make_unique<Unit>(bus.unit, true, 0, bus.seed));
  std::vector<Unit*> remotes;
  for (size_t i = 0; i < bus.remotes.size(); ++i) {
    units_.push_back(
        std::make_unique<Unit>(bus.remotes[i], false, 0, bus.seed + static_cast<uint32_t>(i) + 1));
    remotes.push_back(units_.back().get());
  }
  units_[0]->RelayFor(remotes);
}

Unit* MemoryLine::Route(uint8_t address) {
  Unit& direct = *units_[0];
  if (direct.AnswersAt(address)) return &direct;
  if (!direct.Online() || direct.Mode() != UnitMode::kSoftware) return nullptr;
  for (size_t i = 1; i < units_.size(); ++i) {
    if (units_[i]->AnswersAt(address)) return units_[i].get();
  }
  return nullptr;
}

bool MemoryLine::CtsAt(uint64_t us) const {
  return us >= busyUntilUs_ && units_[0]->Cts(us / 1000);
}

uint64_t MemoryLine::CtsOnFrom(uint64_t us) const {
  // Busy time and a dropped CTS can follow each other; a few rounds settle it.
  for (int i = 0; i < 8 && !CtsAt(us); ++i) {
    us = std::max(us, busyUntilUs_);
    while (!units_[0]->Cts(us / 1000)) us = (us / 1000 + 1) * 1000;
  }
  return us;
}

void MemoryLine::Write(const std::vector<uint8_t>& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> MemoryLine::Read() {
  std::vector<uint8_t> got;
  while (!in_.empty() && in_.front().atUs <= nowUs_) {
    got.push_back(in_.front().byte);
    in_.pop_front();
  }
  return got;
}

void MemoryLine::Advance(uint64_t us) {
  const uint64_t until = nowUs_ + us;
  const uint64_t byteUs = ByteUs(programLine_);
  while (!out_.empty()) {
    uint64_t start = std::max(txFreeUs_, nowUs_);
    if (ctsFlow_ && !CtsAt(start)) start = CtsOnFrom(start);
    // A byte that has started by then is on its way: the unit hears it when it has arrived.
    if (start > until) break;
    const uint64_t arrives = start + byteUs;
    const uint8_t byte = out_.front();
    out_.pop_front();
    txFreeUs_ = arrives;
    ++traffic_.programBytes;
    traffic_.programUs += byteUs;
    Deliver(byte, start, arrives);
  }
  nowUs_ = until;
  for (auto& unit : units_) unit->Advance(nowUs_ / 1000);
}

uint64_t MemoryLine::NextEventUs() const {
  uint64_t next = UINT64_MAX;
  if (!out_.empty()) {
    uint64_t start = std::max(txFreeUs_, nowUs_);
    if (ctsFlow_ && !CtsAt(start)) start = CtsOnFrom(start);
    next = start;
  }
  if (!in_.empty()) next = std::min(next, in_.front().atUs);
  return std::max(next, nowUs_);
}

void MemoryLine::Deliver(uint8_t byte, uint64_t startUs, uint64_t atUs) {
  for (auto& unit : units_) unit->Advance(atUs / 1000);
  Unit& direct = *units_[0];
  // A byte sent while the unit holds CTS off overruns its receiver: it and the frame it
  // belongs to are lost. (A byte already on its way when CTS drops still gets in.)
  if (!CtsAt(startUs)) {
    framer_.Clear();
    return;
  }
  // Bytes at other line settings, or while the unit is off the line, are noise.
  if (!direct.Online() || !(programLine_ == direct.Listening())) {
    framer_.Clear();
    return;
  }
  framer_.Push(&byte, 1);
  while (std::optional<Frame> frame = framer_.Next()) Answer(*frame, atUs);
}

void MemoryLine::Answer(const Frame& frame, uint64_t atUs) {
  if (frame.proxyHeader) return;
  Unit* unit = Route(frame.packet[0]);
  if (unit == nullptr) return;
  Unit& direct = *units_[0];
  const uint64_t handledUs = std::max(atUs, busyUntilUs_);
  // Remote units answer through the unit on the port, at its line settings.
  const LineSettings replyLine = direct.Listening();
  const uint32_t restarts = direct.Restarts();
  std::optional<std::vector<uint8_t>> reply = unit->Handle(frame.packet, handledUs / 1000);
  if (direct.Restarts() != restarts) framer_.Clear();
  for (auto& u : units_) u->TakeNotes();
  const uint64_t busyUs = uint64_t{unit->TakeReplyDelayMs()} * 1000;
  busyUntilUs_ = handledUs + busyUs;
  std::vector<std::vector<uint8_t>> packets;
  if (reply) packets.push_back(*reply);
  if (std::optional<std::vector<uint8_t>> extra = unit->TakeExtraReply(); reply && extra) {
    packets.push_back(*extra);
  }
  // Replies leave when the flash work is done, at the settings the request came in at;
  // they arrive only when the program's line runs at them.
  if (!(replyLine == programLine_)) return;
  uint64_t at = std::max(busyUntilUs_ + turnaroundUs_, replyFreeUs_);
  const uint64_t byteUs = ByteUs(replyLine);
  for (const std::vector<uint8_t>& packet : packets) {
    std::vector<uint8_t> bytes = packet;
    const uint16_t crc = Crc16(packet.data(), packet.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    for (uint8_t b : bytes) {
      at += byteUs;
      in_.push_back({at, b});
    }
    ++traffic_.replies;
    traffic_.unitBytes += bytes.size();
    traffic_.unitUs += bytes.size() * byteUs;
  }
  replyFreeUs_ = at;
}

}  // namespace sim
