#include "Simulator.h"

#include <algorithm>
#include <cstdio>

#include "StateDump.h"
#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The wait given to each transport read. Between reads the loop looks at running_, advances the
// units and drops stale partial frames, so a longer wait makes all three less prompt.
constexpr int kPollMs = 5;

// Two upper-case digits a byte with spaces between: {0x05, 0x41} gives "05 41", and no bytes give
// an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char buffer[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += buffer;
  }
  return text;
}

// The mask is not zero, so a garbled byte always differs from the one sent, and the same input
// garbles the same way each time: 0x41 becomes 0xE4.
uint8_t Garble(uint8_t b) { return static_cast<uint8_t>(b ^ 0xA5); }

// With pacing, bytes move in pieces of about a millisecond of line time.
size_t PacedPiece(const LineSettings& settings) {
  // At 115200 with two stop bits a byte takes 95486 ns, so a piece is 10 bytes; at 9600 it takes
  // over a millisecond, the division gives 0 and the piece is raised to 1. It must never be 0, as
  // callers step through their bytes by it.
  const uint64_t byteNs = ByteTimeNs(settings);
  return byteNs > 0 ? std::max<size_t>(1, 1000000 / byteNs) : 1;
}

}  // namespace

// A time of 1234 ms prints as "   1.234". Noise is tested before the handshake, and the reply
// appears only if it went out, although record.reply may also hold one that was dropped.
std::string FormatRecord(const RequestRecord& record) {
  char time[32];
  std::snprintf(time, sizeof time, "%8.3f", static_cast<double>(record.timeMs) / 1000.0);
  std::string line = std::string(time) + " " + Describe(record.settings) + " ";
  if (record.noise) {
    line += "noise [" + Hex(record.bytes) + "]";
  } else if (record.isp) {
    line += "isp [" + Hex(record.bytes) + "]";
  } else {
    line += (record.lengthHeader ? "request (F1) [" : "request [") + Hex(record.bytes) + "]";
  }
  if (record.unit >= 0) line += " unit " + std::to_string(record.unit);
  if (record.replied) line += " -> [" + Hex(record.reply) + "]";
  if (!record.note.empty()) line += " (" + record.note + ")";
  return line;
}

Simulator::Simulator(Bus bus, SimulatorOptions options)
    : bus_(std::move(bus)), options_(std::move(options)) {}

// The thread uses the members, so it has to be joined before they are destroyed.
Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  std::string message;
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    transport_.Close();
    return false;
  };
  if (running_) return fail("already running");
  if (!FinishBus(bus_, message)) return fail(message);
  start_ = Clock::now();
  lineFreeAt_ = start_;
  units_.clear();
  units_.push_back(std::make_unique<Unit>(bus_.unit, true, 0, bus_.seed));
  std::vector<Unit*> remotes;
  for (size_t i = 0; i < bus_.remotes.size(); ++i) {
    units_.push_back(std::make_unique<Unit>(bus_.remotes[i], false, 0,
                                            bus_.seed + static_cast<uint32_t>(i) + 1));
    remotes.push_back(units_.back().get());
  }
  units_[0]->RelayFor(remotes);
  remoteCount_ = remotes.size();
  // The unit behind a test jig's proxy comes after the remote units.
  for (size_t i = 0; i < bus_.proxied.size(); ++i) {
    units_.push_back(std::make_unique<Unit>(
        bus_.proxied[i], false, 0,
        bus_.seed + static_cast<uint32_t>(bus_.remotes.size() + i) + 1));
    units_[0]->ProxyFor(units_.back().get());
  }
  framer_ = std::make_unique<FrameFinder>([this](const uint8_t* bytes, size_t available) {
    // Frames the addressed program does not know are still recognised, and recorded.
    const int unit = Route(bytes[0]);
    if (unit >= 0) {
      const LengthHint hint = units_[static_cast<size_t>(unit)]->RequestLength(bytes, available);
      if (hint.kind != LengthHint::kNotOurs) return hint;
    }
    return ForeignRequestLength(bytes, available);
  });
  return OpenLine(error);
}

// The join comes before the close so that the thread never works on a closed transport; a reply on
// its way out is finished first. Not to be called from the log callback, which runs on the thread
// being joined.
void Simulator::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  transport_.Close();
}

bool Simulator::Replug(std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    transport_.Close();
    return false;
  };
  if (running_) return fail("already running");
  if (units_.empty()) return fail("never started");
  framer_->Clear();
  lineFreeAt_ = Clock::now();
  return OpenLine(error);
}

bool Simulator::OpenLine(std::string* error) {
  std::string message;
  if (!transport_.Open(message) ||
      (!options_.linkPath.empty() && !transport_.Link(options_.linkPath, message))) {
    if (error != nullptr) *error = message;
    transport_.Close();
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

std::string Simulator::DevicePath() const {
  return transport_.LinkPath().empty() ? transport_.SlavePath() : transport_.LinkPath();
}

uint64_t Simulator::NowMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

std::vector<RequestRecord> Simulator::Requests() const {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForReplyRecorded(lock);
  return records_;
}

size_t Simulator::RequestCount() const {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForReplyRecorded(lock);
  return records_.size();
}

// A record is added after its reply has been written, so reaching the count means those replies
// are already out. With keepRecords off nothing is stored and any count above 0 times out.
bool Simulator::WaitForRequests(size_t count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recordAdded_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return records_.size() >= count; });
}

void Simulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void Simulator::SetFaults(size_t unit, std::vector<FaultRule> rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit < units_.size()) units_[unit]->Faults().SetRules(std::move(rules));
}

void Simulator::Repair(size_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit < units_.size()) units_[unit]->Repair();
}

void Simulator::PowerCycle(size_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit < units_.size()) units_[unit]->PowerCycle(NowMs());
  powerCycled_.notify_all();
}

Simulator::UnitStatus Simulator::Status(size_t unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  UnitStatus status;
  if (unit >= units_.size()) return status;
  Unit& u = *units_[unit];
  u.Advance(NowMs());
  status.online = u.Online();
  status.mode = u.Mode();
  status.listening = u.Listening();
  status.restarts = u.Restarts();
  status.updateFiles = u.UpdateFileOutcomes();
  for (const UpdateFileOutcome& outcome : status.updateFiles) {
    if (!outcome.applied) {
      status.refusedUpdateFiles.push_back(std::to_string(outcome.drive) + ":" +
                                          std::to_string(outcome.number));
    }
  }
  return status;
}

size_t Simulator::RequestsSoFar() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

bool Simulator::WaitForNote(const std::string& note, size_t from, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recordAdded_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = from; i < records_.size(); ++i) {
      if (records_[i].note.find(note) != std::string::npos) return true;
    }
    return false;
  });
}

bool Simulator::Replying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replying_;
}

std::vector<uint8_t> Simulator::Eeprom(size_t unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit >= units_.size()) return {};
  return units_[unit]->Eeprom().Bytes();
}

std::vector<uint8_t> Simulator::McuFlash(size_t unit, uint32_t address, size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit >= units_.size()) return {};
  return units_[unit]->McuFlash().Read(address, count);
}

std::optional<SimFile> Simulator::File(size_t unit, uint8_t drive, uint16_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit >= units_.size()) return std::nullopt;
  const SimFile* file = units_[unit]->Files().Files().Find(drive, number);
  if (file == nullptr) return std::nullopt;
  return *file;
}

std::string Simulator::StateText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  const uint64_t now = NowMs();
  for (size_t i = 0; i < units_.size(); ++i) {
    units_[i]->Advance(now);
    text += UnitStateText(*units_[i], i);
  }
  return text;
}

void Simulator::WaitForReplyRecorded(std::unique_lock<std::mutex>& lock) const {
  // Bounded: a paced reply takes its line time, and nothing may hang a test.
  recordAdded_.wait_for(lock, std::chrono::seconds(5), [&] { return !replying_; });
}

// Called with mutex_ held, and so is the log callback: it must not call back into methods that
// lock, such as Requests or Status. Logging happens even when records are not kept.
void Simulator::AddRecord(RequestRecord record) {
  if (options_.log) options_.log(FormatRecord(record));
  if (!options_.keepRecords) return;
  records_.push_back(std::move(record));
  recordAdded_.notify_all();
}

// The unit that takes a packet sent to `address`: the unit on the port, or, while its
// software runs, one of the remote units it relays for.
int Simulator::Route(uint8_t address) const {
  const Unit& direct = *units_[0];
  if (direct.AnswersAt(address)) return 0;
  if (!direct.Online() || direct.Mode() != UnitMode::kSoftware) return -1;
  for (size_t i = 1; i <= remoteCount_; ++i) {
    if (units_[i]->AnswersAt(address)) return static_cast<int>(i);
  }
  return -1;
}

void Simulator::Run() {
  std::vector<uint8_t> bytes;
  while (running_) {
    bytes.clear();
    LineSettings settings;
    const bool got = transport_.Read(kPollMs, bytes, settings);
    // Taken only after the read, so other threads can get at units and records while the line is
    // idle.
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t now = NowMs();
    for (auto& unit : units_) unit->Advance(now);
    if (!got) {
      // The age counts from the last bytes read, not from the start of the frame: with 1000 ms and
      // bytes at 5000, the partial frame goes at the first empty poll after 6000.
      if (framer_->Buffered() > 0 && now - lastBytesMs_ > options_.idleFlushMs) framer_->Clear();
      continue;
    }
    lastBytesMs_ = now;
    if (!options_.pacing) {
      ProcessBatch(bytes, settings, lock);
      continue;
    }
    // The unit acts on a frame as soon as its last byte is through the line: a burst of
    // frames written at once is heard piece by piece, so the first is answered while the
    // rest are still arriving.
    const size_t piece = PacedPiece(settings);
    // With 25 bytes and a piece of 10 the parts are 10, 10 and 5 bytes.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      std::vector<uint8_t> part(
          bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece)));
      ProcessBatch(part, settings, lock);
    }
  }
}

void Simulator::ProcessBatch(std::vector<uint8_t>& bytes, const LineSettings& settings,
                             std::unique_lock<std::mutex>& lock) {
  Unit& direct = *units_[0];
  if (options_.pacing) {
    lock.unlock();
    WaitForLine(bytes, settings);
    lock.lock();
    direct.Advance(NowMs());
  }
  const uint64_t now = NowMs();
  const bool bricked = direct.Online() && direct.Mode() == UnitMode::kBricked;
  if (!direct.Online() || bricked || !(settings == direct.Listening())) {
    RequestRecord record;
    record.timeMs = now;
    record.settings = settings;
    record.noise = true;
    record.bytes = bytes;
    record.note = bricked            ? "unit runs nothing: its boot loader is not whole"
                  : direct.Online() ? "unit listens at " + Describe(direct.Listening())
                                    : "unit is off the line";
    if (options_.noise == NoiseMode::kGarble && direct.Online()) {
      for (uint8_t& b : bytes) b = Garble(b);
      framer_->Push(bytes.data(), bytes.size());
    } else {
      framer_->Clear();
    }
    AddRecord(std::move(record));
    return;
  }
  if (direct.Mode() == UnitMode::kBlank) {
    RequestRecord record;
    record.timeMs = now;
    record.settings = settings;
    record.isp = true;
    record.bytes = bytes;
    record.unit = 0;
    std::optional<std::vector<uint8_t>> answer = direct.HandleIsp(bytes, now);
    if (answer) {
      const LineSettings replySettings = direct.Listening();
      replying_ = true;
      lock.unlock();
      record.replied = SendReply(*answer, replySettings, record.note);
      lock.lock();
      replying_ = false;
      record.reply = *answer;
    }
    AddRecord(std::move(record));
    return;
  }
  framer_->Push(bytes.data(), bytes.size());
  while (std::optional<Frame> frame = framer_->Next()) Dispatch(*frame, settings, lock);
}

void Simulator::Dispatch(Frame& frame, const LineSettings& settings,
                         std::unique_lock<std::mutex>& lock) {
  const uint64_t now = NowMs();
  RequestRecord record;
  record.timeMs = now;
  record.settings = settings;
  record.bytes = frame.packet;
  record.lengthHeader = frame.lengthHeader;
  if (!frame.skipped.empty()) {
    record.note = "after " + std::to_string(frame.skipped.size()) + " noise bytes; ";
  }
  if (frame.proxyHeader) {
    DispatchProxied(frame, record, lock);
    return;
  }
  const int index = Route(frame.packet[0]);
  if (index < 0) {
    record.note += "no unit answers at this address";
    AddRecord(std::move(record));
    return;
  }
  record.unit = index;
  Unit& direct = *units_[0];
  Unit& unit = *units_[static_cast<size_t>(index)];
  const int command = CommandOf(frame.packet);
  if (unit.Faults().Swallows(command, now)) {
    record.note += "not heard (fault)";
    AddRecord(std::move(record));
    return;
  }
  // Replies go out at the settings the request came in at, before the command can change
  // them; remote units answer through the unit on the port.
  const LineSettings replySettings = direct.Listening();
  const uint32_t restarts = direct.Restarts();
  std::optional<std::vector<uint8_t>> packet = unit.Handle(frame.packet, now);
  if (direct.Restarts() != restarts) framer_->Clear();
  // What units did on their own meanwhile: update files applied at a restart (a
  // ResetSystem restarts the remote units too).
  for (auto& u : units_) {
    for (const std::string& note : u->TakeNotes()) {
      record.note += "unit " + std::to_string(&u - units_.data()) + ": " + note + "; ";
    }
  }
  // Remote units that share the address (shared_id) hear the request as well and act on it;
  // their replies go out right behind the first.
  std::vector<uint8_t> sharedReplies;
  for (size_t i = 1; index > 0 && i <= remoteCount_; ++i) {
    Unit& other = *units_[i];
    if (static_cast<int>(i) == index || !other.AnswersAt(frame.packet[0])) continue;
    if (other.Faults().Swallows(command, now)) continue;
    const std::optional<std::vector<uint8_t>> answer = other.Handle(frame.packet, now);
    for (const std::string& note : other.TakeNotes()) {
      record.note += "unit " + std::to_string(i) + ": " + note + "; ";
    }
    other.TakeReplyDelayMs();
    if (!answer) continue;
    const std::vector<uint8_t> framed = FrameReply(other, *answer, frame.lengthHeader);
    sharedReplies.insert(sharedReplies.end(), framed.begin(), framed.end());
    record.note += "unit " + std::to_string(i) + " answers too (shared ID); ";
  }
  // Flash work (slow flash) delays the reply; a duplicated acknowledgement follows it.
  const uint32_t busyMs = unit.TakeReplyDelayMs();
  const std::optional<std::vector<uint8_t>> extra = unit.TakeExtraReply();
  if (busyMs > 0) record.note += "flash busy " + std::to_string(busyMs) + " ms; ";
  if (!packet) {
    record.note += "no answer";
    AddRecord(std::move(record));
    return;
  }
  const FaultSet::ReplyFaults faults = unit.Faults().ForReply(command);
  if (faults.wrongEcho) {
    WrongEcho(*packet);
    record.note += "wrong echo (fault); ";
  }
  if (faults.otherAddress) {
    OtherAddress(*packet, *faults.otherAddress);
    record.note += "reply from address " + std::to_string((*packet)[0]) + " (fault); ";
  }
  std::vector<uint8_t> bytes = FrameReply(unit, *packet, frame.lengthHeader);
  if (faults.twin) {
    // The second unit at the address answers the same, right behind the first.
    const std::vector<uint8_t> second = FrameReply(unit, *packet, frame.lengthHeader);
    bytes.insert(bytes.end(), second.begin(), second.end());
    record.note += "a second unit answers at the address (fault); ";
  }
  bytes.insert(bytes.end(), sharedReplies.begin(), sharedReplies.end());
  if (faults.corruptIndex) {
    Corrupt(bytes, *faults.corruptIndex);
    record.note += "corrupted (fault); ";
  }
  if (faults.junk > 0) {
    std::vector<uint8_t> junk = unit.Faults().Junk(faults.junk);
    bytes.insert(bytes.begin(), junk.begin(), junk.end());
    record.note += std::to_string(faults.junk) + " junk bytes (fault); ";
  }
  if (faults.lateMs > 0) record.note += "late by " + std::to_string(faults.lateMs) + " ms (fault); ";
  record.reply = bytes;
  if (faults.drop) {
    record.note += "reply dropped (fault)";
    AddRecord(std::move(record));
    return;
  }
  replying_ = true;
  if (busyMs + faults.lateMs > 0) {
    // The reply waits for the flash work (and a late reply for its time); a power cycle
    // meanwhile ends both: the unit restarts and the reply never goes.
    const uint32_t unitRestarts = unit.Restarts();
    const uint32_t directRestarts = direct.Restarts();
    auto powerWent = [&] {
      return unit.Restarts() != unitRestarts || direct.Restarts() != directRestarts;
    };
    powerCycled_.wait_for(lock, std::chrono::milliseconds(busyMs + faults.lateMs), powerWent);
    if (powerWent()) {
      replying_ = false;
      record.note += "the power went before the reply";
      AddRecord(std::move(record));
      return;
    }
  }
  lock.unlock();
  record.replied = SendReply(bytes, replySettings, record.note);
  if (record.replied && extra) {
    const std::vector<uint8_t> again = FrameReply(unit, *extra, frame.lengthHeader);
    if (SendReply(again, replySettings, record.note)) {
      record.reply.insert(record.reply.end(), again.begin(), again.end());
      record.note += "acknowledged twice (fault); ";
    }
  }
  lock.lock();
  replying_ = false;
  while (!record.note.empty() && (record.note.back() == ' ' || record.note.back() == ';')) {
    record.note.pop_back();
  }
  AddRecord(std::move(record));
}

// A frame with a proxy header: the test jig on the port relays it to the unit behind it and
// sends that unit's reply back with a proxy header of its own, always with a length header.
void Simulator::DispatchProxied(Frame& frame, RequestRecord& record,
                                std::unique_lock<std::mutex>& lock) {
  const uint64_t now = NowMs();
  Unit& jig = *units_[0];
  record.note += "proxy [" + Hex(frame.proxy) + "]; ";
  if (!jig.AnswersAt(frame.proxy[0])) {
    record.note += "no unit answers at this address";
    AddRecord(std::move(record));
    return;
  }
  Unit* target = nullptr;
  for (size_t i = remoteCount_ + 1; i < units_.size(); ++i) {
    if (units_[i]->AnswersAt(frame.packet[0])) target = units_[i].get();
  }
  const int command = CommandOf(frame.packet);
  if (target != nullptr && target->Faults().Swallows(command, now)) {
    record.unit = static_cast<int>(target - units_[0].get());
    record.note += "not heard (fault)";
    AddRecord(std::move(record));
    return;
  }
  const LineSettings replySettings = jig.Listening();
  Unit* answered = nullptr;
  std::optional<std::vector<uint8_t>> relayed = jig.Relay(frame.proxy, frame.packet, now, answered);
  for (size_t i = 0; i < units_.size(); ++i) {
    if (units_[i].get() == answered) record.unit = static_cast<int>(i);
    for (const std::string& note : units_[i]->TakeNotes()) {
      record.note += "unit " + std::to_string(i) + ": " + note + "; ";
    }
  }
  if (!relayed) {
    record.note += jig.ProxyOpen() ? "not relayed (no answer, or the port's rate is not the unit's)"
                                   : "proxy service closed";
    AddRecord(std::move(record));
    return;
  }
  if (answered != nullptr && answered->Faults().ForReply(command).drop) {
    record.note += "reply dropped (fault)";
    AddRecord(std::move(record));
    return;
  }
  std::vector<uint8_t> bytes = {0xF1, static_cast<uint8_t>((relayed->size() + 2) & 0xFF)};
  bytes.insert(bytes.end(), relayed->begin(), relayed->end());
  const uint16_t crc = Crc16(relayed->data(), relayed->size());
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  record.reply = bytes;
  replying_ = true;
  lock.unlock();
  record.replied = SendReply(bytes, replySettings, record.note);
  lock.lock();
  replying_ = false;
  while (!record.note.empty() && (record.note.back() == ' ' || record.note.back() == ';')) {
    record.note.pop_back();
  }
  AddRecord(std::move(record));
}

std::vector<uint8_t> Simulator::FrameReply(const Unit& unit, const std::vector<uint8_t>& packet,
                                           bool requestHadHeader) const {
  const LengthHeaderMode mode = unit.Config().lengthHeader;
  const bool header =
      mode == LengthHeaderMode::kAlways || (mode == LengthHeaderMode::kMirror && requestHadHeader);
  const size_t at = header ? 2 : 0;
  std::vector<uint8_t> bytes(at + packet.size() + 2);
  if (header) {
    bytes[0] = 0xF1;
    // Counts packet and CRC but not the header itself: a 2-byte ping reply gives 4. The CRC below
    // covers the packet alone.
    bytes[1] = static_cast<uint8_t>((packet.size() + 2) & 0xFF);
  }
  std::copy(packet.begin(), packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  const uint16_t crc = Crc16(packet.data(), packet.size());
  bytes[at + packet.size()] = static_cast<uint8_t>(crc & 0xFF);
  bytes[at + packet.size() + 1] = static_cast<uint8_t>(crc >> 8);
  return bytes;
}

// Models the time the request bytes took on the line: the unit has heard them only when
// the last one is through.
void Simulator::WaitForLine(const std::vector<uint8_t>& bytes, const LineSettings& settings) {
  const auto now = Clock::now();
  // An idle line starts counting now; otherwise the bytes queue behind the time already booked.
  // Eight bytes at 9600 with two stop bits book about 9.2 ms.
  if (lineFreeAt_ < now) lineFreeAt_ = now;
  lineFreeAt_ += std::chrono::nanoseconds(ByteTimeNs(settings) * bytes.size());
  std::this_thread::sleep_until(lineFreeAt_);
}

// Runs without the lock. On failure it appends the reason to note and returns false.
bool Simulator::SendReply(const std::vector<uint8_t>& bytes, const LineSettings& settings,
                          std::string& note) {
  // The pause comes before the settings are compared, so a program that changes its line during
  // the turnaround misses the reply.
  if (options_.turnaroundUs > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(options_.turnaroundUs));
  }
  auto lineMatches = [&](std::string& why) {
    LineSettings now;
    if (transport_.CurrentSettings(now) && now == settings) return true;
    why =
        "the program's line runs at " + Describe(now) + ", the reply went at " + Describe(settings);
    return false;
  };
  std::string why;
  size_t sent = 0;
  if (!options_.pacing) {
    if (lineMatches(why)) {
      transport_.Write(bytes.data(), bytes.size());
      return true;
    }
  } else {
    // One write per millisecond of line time or so; each byte leaves when its last stop
    // bit would have.
    const uint64_t byteNs = ByteTimeNs(settings);
    const size_t chunk = PacedPiece(settings);
    auto start = Clock::now();
    if (start < lineFreeAt_) start = lineFreeAt_;
    while (sent < bytes.size()) {
      const size_t n = std::min(chunk, bytes.size() - sent);
      // Each deadline is measured from start, so late wake-ups do not add up. At 115200, 25 bytes
      // leave at about 0.95, 1.91 and 2.39 ms.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(byteNs * (sent + n)));
      // Checked again for each piece, so a change in mid-reply cuts it there and sent tells how
      // much arrived intact.
      if (!lineMatches(why)) break;
      transport_.Write(bytes.data() + sent, n);
      sent += n;
    }
    lineFreeAt_ = Clock::now();
    if (sent == bytes.size()) return true;
  }
  note += why;
  // Without pacing sent is still 0 and the whole reply is garbled. With kDrop the rest is simply
  // not written.
  if (options_.noise == NoiseMode::kGarble) {
    // What is left of the reply arrives as wrong byte values.
    std::vector<uint8_t> garbled(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    for (uint8_t& b : garbled) b = Garble(b);
    transport_.Write(garbled.data(), garbled.size());
  }
  return false;
}

}  // namespace sim
