#include "Unit.h"

#include <algorithm>
#include <string>

#include "ReplyBytes.h"

namespace sim {

namespace {

constexpr uint8_t kPing = 0x41;
constexpr uint8_t kPingReply = 0x42;
constexpr uint32_t kIspBaud = 115200;

// Line speeds of the boot loader, by table index from 1: release 15 and later use the
// first table, older releases the second.
const uint32_t kProgrammerRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
const uint32_t kOlderProgrammerRates[] = {9600,   19200,  38400,  57600, 115200,
                                          128000, 230400, 460800, 921600};

using Handler = std::optional<Unit::Reply> (Unit::*)(const std::vector<uint8_t>&, uint64_t);

// The commands each program of the unit serves: request length (address byte to last
// parameter byte; for commands that carry data, the head up to and including the count
// field, whose width is `countWidth` bytes at the head's end), the MCUs that have the
// command in that program, and, for the software, the first version that has it.
enum class McuFilter : uint8_t { kAll, kH8Only, kNotH8 };

struct Command {
  UnitMode program;
  uint8_t code;
  uint8_t requestLength;
  int16_t sinceVersion;
  Handler handler;
  uint8_t countWidth = 0;
  McuFilter mcus = McuFilter::kAll;
};


const Command kCommands[] = {
    {UnitMode::kSoftware, 0x10, 4, 0, &Unit::ReadUnitInfo},
    {UnitMode::kSoftware, 0x11, 4, 0, &Unit::GotoBootLoader},
    {UnitMode::kSoftware, 0x14, 4, 600, &Unit::ReadAdvancedInfo},
    {UnitMode::kSoftware, 0x15, 4, 220, &Unit::ReadExtendedInfo},
    {UnitMode::kSoftware, 0x16, 4, 220, &Unit::ReadInformationText},
    {UnitMode::kSoftware, 0x17, 4, 600, &Unit::ListRemoteUnits},
    {UnitMode::kSoftware, 0x18, 4, 0, &Unit::ResetSystem},
    {UnitMode::kSoftware, 0x19, 44, 0, &Unit::CheckManufacturingFields},
    {UnitMode::kSoftware, 0x1B, 4, 0, &Unit::GetModbusAddress},
    {UnitMode::kSoftware, 0x1C, 4, 606, &Unit::IsVComPort},
    {UnitMode::kSoftware, 0x30, 8, 0, &Unit::SetUnitBaudRate},
    {UnitMode::kSoftware, 0x32, 4, 0, &Unit::Reset},
    {UnitMode::kSoftware, 0x33, 4, 600, &Unit::IsUnitReady},
    {UnitMode::kSoftware, 0x3C, 4, 606, &Unit::SearchFirmcasterProxy},
    {UnitMode::kSoftware, 0x3D, 9, 606, &Unit::SetProxyBaudRate},
    {UnitMode::kSoftware, 0x3E, 4, 606, &Unit::OpenFirmcasterProxy},
    {UnitMode::kSoftware, 0x3F, 4, 606, &Unit::CloseFirmcasterProxy},
    {UnitMode::kBootLoader, 0x10, 4, 0, &Unit::ReadUnitInfo},
    {UnitMode::kBootLoader, 0x12, 4, 0, &Unit::ReadBootLoaderVersion},
    {UnitMode::kBootLoader, 0x13, 5, 0, &Unit::ReadBootLoaderRelease},
    {UnitMode::kBootLoader, 0x1F, 4, 0, &Unit::GetBufferSize},
    {UnitMode::kBootLoader, 0x91, 4, 0, &Unit::GetBufferSize},
    {UnitMode::kBootLoader, 0x23, 5, 0, &Unit::SetProgrammerBaudRate},
    {UnitMode::kBootLoader, 0x90, 5, 0, &Unit::SetProgrammerBaudRate},
    {UnitMode::kBootLoader, 0x32, 4, 0, &Unit::Reset},
    {UnitMode::kBootLoader, 0x20, 9, 0, &Unit::WriteRam, 1},
    {UnitMode::kBootLoader, 0x24, 10, 0, &Unit::WriteRam, 2},
    {UnitMode::kBootLoader, 0x21, 9, 0, &Unit::Examine},
    {UnitMode::kBootLoader, 0x22, 8, 0, &Unit::TransferToRamProgram},
    {UnitMode::kBootLoader, 0x38, 7, 0, &Unit::WriteChunk, 1},
    {UnitMode::kBootLoader, 0x39, 10, 0, &Unit::CommitRam},
    {UnitMode::kProgrammer, 0x1F, 4, 0, &Unit::GetBufferSize},
    {UnitMode::kProgrammer, 0x91, 4, 0, &Unit::GetBufferSize},
    {UnitMode::kProgrammer, 0x23, 5, 0, &Unit::SetProgrammerBaudRate},
    {UnitMode::kProgrammer, 0x90, 5, 0, &Unit::SetProgrammerBaudRate},
    {UnitMode::kProgrammer, 0x32, 4, 0, &Unit::Reset},
    {UnitMode::kProgrammer, 0x31, 4, 0, &Unit::GetProgrammerVersion, 0, McuFilter::kNotH8},
    {UnitMode::kProgrammer, 0x33, 4, 0, &Unit::ResetProgrammer},
    {UnitMode::kProgrammer, 0x3B, 5, 0, &Unit::ConfigureProgrammer},
    {UnitMode::kProgrammer, 0x35, 12, 0, &Unit::EraseRange},
    {UnitMode::kProgrammer, 0x36, 8, 0, &Unit::EraseFms},
    {UnitMode::kProgrammer, 0x40, 9, 0, &Unit::WriteMcu, 1, McuFilter::kNotH8},
    {UnitMode::kProgrammer, 0x30, 9, 0, &Unit::WriteMcu, 1, McuFilter::kH8Only},
    {UnitMode::kProgrammer, 0x42, 10, 0, &Unit::WriteMcu, 2},
    {UnitMode::kProgrammer, 0x41, 11, 0, &Unit::WriteMcuWindow, 1, McuFilter::kNotH8},
    {UnitMode::kProgrammer, 0x31, 11, 0, &Unit::WriteMcuWindow, 1, McuFilter::kH8Only},
    {UnitMode::kProgrammer, 0x38, 7, 0, &Unit::WriteChunk, 1},
    {UnitMode::kProgrammer, 0x3A, 10, 0, &Unit::CommitMcu},
    {UnitMode::kProgrammer, 0x50, 137, 0, &Unit::WriteBackupBlock},
    {UnitMode::kProgrammer, 0x51, 9, 0, &Unit::ReadBackupBlock},
    {UnitMode::kProgrammer, 0x52, 44, 0, &Unit::UpdateManufacturingFields},
    {UnitMode::kProgrammer, 0x53, 8, 0, &Unit::PreserveManufacturingFields},
    {UnitMode::kProgrammer, 0x58, 4, 0, &Unit::GetStringFileAttributes},
    {UnitMode::kProgrammer, 0x59, 9, 0, &Unit::WriteStringsBlock, 1},
    {UnitMode::kProgrammer, 0x5A, 9, 0, &Unit::VerifyStringsBlock},
};

const Command* FindCommand(UnitMode program, uint8_t code, uint8_t mcu) {
  for (const Command& c : kCommands) {
    if (c.program != program || c.code != code) continue;
    if (c.mcus == McuFilter::kH8Only && mcu != kMcuH8S2145) continue;
    if (c.mcus == McuFilter::kNotH8 && mcu == kMcuH8S2145) continue;
    return &c;
  }
  return nullptr;
}

// The length of a request for the command, from as many of its bytes as have arrived.
LengthHint CommandLength(const Command& command, const uint8_t* bytes, size_t available) {
  if (command.countWidth == 0) return {LengthHint::kKnown, command.requestLength};
  if (available < command.requestLength) return {LengthHint::kNeedMore, 0};
  size_t count = 0;
  for (size_t i = command.requestLength - command.countWidth; i < command.requestLength; ++i) {
    count = count << 8 | bytes[i];
  }
  return {LengthHint::kKnown, command.requestLength + count};
}



LineSettings Plain(uint32_t baud) { return LineSettings{baud, true, false}; }

// Rates a test jig's proxy port can run at.
const uint32_t kAllProxyRates[] = {9600,   19200,  38400,  57600, 115200,
                                   128000, 230400, 460800, 921600};

}  // namespace

Unit::Unit(const UnitConfig& config, bool direct, uint64_t nowMs, uint32_t seed)
    : config_(config),
      direct_(direct),
      id_(config.Id()),
      serial_(config.serialNumber),
      mode_(config.mode),
      faults_(seed),
      files_(config),
      eeprom_(config),
      flash_(config.mcuType) {
  bootRelease_ = config_.bootLoaderRelease;
  faults_.SetRules(config_.faults);
  if (!config_.manufacturingMain.empty() || !config_.manufacturingSecondary.empty()) {
    flash_.WriteRecords(config_.manufacturingMain, config_.manufacturingSecondary);
  }
  if (!config_.backupFields.empty()) flash_.FillBackupArea(config_.backupFields);
  if (const McuLayout* layout = flash_.Layout()) ram_.Reset(layout->ramBase, layout->ramSize);
  softwareStartMs_ = nowMs;
  listening_ = SettingsFor(mode_);
}

LineSettings Unit::StartSettings() const {
  return LineSettings{config_.rate, true, config_.evenParity};
}

LineSettings Unit::BootSettings() const {
  return Plain(config_.bootRate != 0 ? config_.bootRate : config_.rate);
}

void Unit::Advance(uint64_t nowMs) {
  RunDueWork(nowMs);
  if (recordWrite_ && nowMs >= recordWrite_->secondaryDoneMs) recordWrite_.reset();
  if (blockWrite_ && nowMs >= blockWrite_->doneMs) blockWrite_.reset();
  if (online_ || nowMs < backAtMs_) return;
  online_ = true;
  if (decideAtStart_) {
    decideAtStart_ = false;
    backInto_ = StartMode();
    backListening_ = SettingsFor(backInto_);
  }
  mode_ = backInto_;
  listening_ = backListening_;
  if (mode_ == UnitMode::kSoftware) softwareStartMs_ = backAtMs_;
}

void Unit::Schedule(uint64_t atMs, std::function<void()> work) {
  // In time order; work due at the same time keeps the order it was given in.
  auto at = std::upper_bound(work_.begin(), work_.end(), atMs,
                             [](uint64_t t, const Work& w) { return t < w.atMs; });
  work_.insert(at, Work{atMs, std::move(work)});
}

void Unit::RunDueWork(uint64_t nowMs) {
  while (!work_.empty() && work_.front().atMs <= nowMs) {
    std::function<void()> work = std::move(work_.front().work);
    work_.pop_front();
    work();
  }
}

void Unit::Restart(uint64_t nowMs, uint32_t delayMs, UnitMode into, LineSettings listenAfter,
                   bool decideAtStart) {
  online_ = false;
  decideAtStart_ = decideAtStart;
  files_.CloseAll();
  // RAM and the programmer in it are gone; the flash keeps its bytes.
  if (const McuLayout* layout = flash_.Layout()) ram_.Reset(layout->ramBase, layout->ramSize);
  bootChunks_.Reset();
  run_.Reset();
  flash_.NewRun();
  if (bootLoaderRenewed_) bootRelease_ = config_.givenBootLoaderRelease;
  bootLoaderRenewed_ = false;
  if (config_.idAfterRestart != 0) id_ = config_.idAfterRestart;
  if (config_.serialAfterRestart != 0) serial_ = config_.serialAfterRestart;
  // A restarted jig has its proxy service closed.
  proxyOpen_ = false;
  ctsOffUntilMs_ = 0;
  ++restarts_;
  backAtMs_ = nowMs + delayMs;
  backInto_ = into;
  backListening_ = listenAfter;
  Advance(nowMs);
}

void Unit::PowerUp(uint64_t nowMs, uint32_t delayMs) {
  // Flash work due by now is done; what is still under way stops where it is.
  RunDueWork(nowMs);
  work_.clear();
  CutRecordWrite(nowMs);
  CutBlockWrite(nowMs);
  replyDelayMs_ = 0;
  files_.CloseAll();
  // A unit whose boot loader is not whole runs nothing that could take its update files.
  const uint64_t applyMs = flash_.BootLoaderWhole() ? ScheduleUpdateFiles(nowMs) : 0;
  // What it comes back in is decided once the update files are done.
  const UnitMode into = StartMode();
  Restart(nowMs, static_cast<uint32_t>(delayMs + applyMs), into, SettingsFor(into), true);
}

UnitMode Unit::StartMode() const {
  if (!flash_.BootLoaderWhole()) {
    // An LPC part with nothing in its first sector starts its own serial programming
    // mode, as a blank chip does; otherwise the half-written code runs nowhere.
    const bool lpc = config_.mcuType >= 3 && config_.mcuType <= 7;
    return lpc && flash_.FirstSectorBlank() ? UnitMode::kBlank : UnitMode::kBricked;
  }
  return HasSoftware() ? UnitMode::kSoftware : UnitMode::kBootLoader;
}

LineSettings Unit::SettingsFor(UnitMode mode) const {
  switch (mode) {
    case UnitMode::kSoftware:
      return StartSettings();
    case UnitMode::kBootLoader:
    case UnitMode::kProgrammer:
      return BootSettings();
    case UnitMode::kBlank:
    case UnitMode::kBricked:
      return Plain(kIspBaud);
  }
  return StartSettings();
}

UnitMode Unit::ModeAfterRestart() const {
  if (online_) return mode_;
  return decideAtStart_ ? StartMode() : backInto_;
}

std::vector<std::string> Unit::TakeNotes() {
  std::vector<std::string> notes = std::move(notes_);
  notes_.clear();
  return notes;
}

bool Unit::Accepts(uint32_t baud) const {
  return std::find(config_.rates.begin(), config_.rates.end(), baud) != config_.rates.end();
}

bool Unit::AnswersAt(uint8_t address) const {
  if (!online_) return false;
  switch (mode_) {
    case UnitMode::kSoftware:
      if (address == id_) return true;
      return direct_ && (address == kDefaultAddress ||
                         (config_.modbusAddress != 0 && address == config_.modbusAddress));
    case UnitMode::kBootLoader:
    case UnitMode::kProgrammer:
      // A remote unit's boot loader or programmer is reached only through a proxy.
      return (direct_ || behindProxy_) && address == kBootAddress;
    case UnitMode::kBlank:
    case UnitMode::kBricked:
      return false;
  }
  return false;
}

LengthHint Unit::RequestLength(const uint8_t* bytes, size_t available) const {
  if (available < 2) return {LengthHint::kNeedMore, 0};
  if (bytes[1] == kPing) {
    return mode_ == UnitMode::kSoftware ? LengthHint{LengthHint::kKnown, 2} : LengthHint{};
  }
  if (mode_ == UnitMode::kSoftware || mode_ == UnitMode::kProgrammer) {
    const LengthHint file = files_.RequestLength(bytes, available);
    if (file.kind != LengthHint::kNotOurs) return file;
  }
  if (bytes[1] == kRpc) {
    if (available < 4) return {LengthHint::kNeedMore, 0};
    if (bytes[2] != kRpcGroup) return {};
    const Command* command = FindCommand(mode_, bytes[3], config_.mcuType);
    if (command == nullptr) return {LengthHint::kUnknown, 0};
    return CommandLength(*command, bytes, available);
  }
  // File data frames: searched for by their CRC.
  if (bytes[1] == 0x47 || bytes[1] == 0x48) return {LengthHint::kUnknown, 0};
  return {};
}

std::optional<std::vector<uint8_t>> Unit::Handle(const std::vector<uint8_t>& packet,
                                                 uint64_t nowMs) {
  Advance(nowMs);
  replyDelayMs_ = 0;
  extraReply_.reset();
  if (!online_ || packet.size() < 2) return std::nullopt;
  // The unit takes one request at a time: the flash work of the last one is done before it
  // hears the next (only the power going can cut it short).
  recordWrite_.reset();
  blockWrite_.reset();
  // A request sent while the unit holds CTS off overruns its receiver and is lost.
  if (!Cts(nowMs)) return std::nullopt;
  if (packet[1] == kPing) {
    if (mode_ != UnitMode::kSoftware || packet.size() != 2) return std::nullopt;
    return Reply{packet[0], kPingReply};
  }
  // The software and the flash programmer keep the unit's files.
  if ((mode_ == UnitMode::kSoftware || mode_ == UnitMode::kProgrammer) && files_.Takes(packet)) {
    return files_.Handle(packet, faults_);
  }
  if (packet[1] != kRpc || packet.size() < 4 || packet[2] != kRpcGroup) return std::nullopt;
  const Command* command = FindCommand(mode_, packet[3], config_.mcuType);
  if (command == nullptr) return std::nullopt;
  const LengthHint length = CommandLength(*command, packet.data(), packet.size());
  if (length.kind != LengthHint::kKnown || packet.size() != length.length) return std::nullopt;
  if (mode_ == UnitMode::kSoftware && SoftwareVersion() < command->sinceVersion) {
    return std::nullopt;  // older software does not have the command
  }
  if (faults_.Ignores(command->code)) return Echo(packet);  // answered, not acted on
  return (this->*(command->handler))(packet, nowMs);
}

bool Unit::IspHeard(const std::vector<uint8_t>& bytes, const std::string& line) {
  ispInput_.insert(ispInput_.end(), bytes.begin(), bytes.end());
  const std::string heard(ispInput_.begin(), ispInput_.end());
  if (heard.find(line) == std::string::npos) {
    if (ispInput_.size() > 256) ispInput_.clear();
    return false;
  }
  ispInput_.clear();
  return true;
}

std::optional<std::vector<uint8_t>> Unit::HandleIsp(const std::vector<uint8_t>& bytes,
                                                    uint64_t nowMs) {
  static const std::string kSynchronized = "Synchronized\r\n";
  static const std::string kOk = "OK\r\n";
  static const std::string kBootLoaderCommand = std::string(kIspBootLoaderCommand) + "\r\n";
  if (mode_ != UnitMode::kBlank || !online_ || bytes.empty()) return std::nullopt;
  // The chip measures the speed on a '?' followed by a quiet line. A second '?' starts
  // the handshake again, so one chip serves several program runs.
  if (bytes.back() == '?') {
    ispInput_.clear();
    ispWaitingForSync_ = true;
    ispSynchronized_ = false;
    return std::vector<uint8_t>(kSynchronized.begin(), kSynchronized.end());
  }
  if (ispSynchronized_) {
    // After the handshake: the boot tool's command that programs the boot loader.
    if (!IspHeard(bytes, kBootLoaderCommand)) return std::nullopt;
    ispSynchronized_ = false;
    flash_.BootLoaderProgrammed();
    Restart(nowMs, config_.bootDelayMs, UnitMode::kBootLoader, BootSettings());
    const std::string answer = kBootLoaderCommand + kOk;
    return std::vector<uint8_t>(answer.begin(), answer.end());
  }
  if (!ispWaitingForSync_ || !IspHeard(bytes, kSynchronized)) return std::nullopt;
  ispWaitingForSync_ = false;
  ispSynchronized_ = true;
  // With echo on, the chip sends the line back before its answer.
  const std::string answer = kSynchronized + kOk;
  return std::vector<uint8_t>(answer.begin(), answer.end());
}

// ---------------------------------------------------------------------------------------
// Command handlers. Request bytes 0 to 3 are address, 0x45, 0x10, command code.

std::optional<Unit::Reply> Unit::ReadUnitInfo(const std::vector<uint8_t>& request, uint64_t) {
  // The boot loader reports the version of the software in flash, 0 when there is none
  // (our chosen layout for the boot loader's answer; the software's is the same).
  const int16_t version =
      mode_ == UnitMode::kSoftware || HasSoftware() ? SoftwareVersion() : int16_t{0};
  Reply r = Echo(request);
  Put16(r, config_.cardNumber);
  Put16(r, config_.circuitCode);
  Put16(r, static_cast<uint16_t>(version));
  if (version >= 600) {
    Put8(r, config_.buildIncrement);
    Put8(r, SoftwareVariant() != 0 ? SoftwareVariant() : 0xFF);
  } else {
    Put16(r, config_.productNumber);
  }
  return r;
}

std::optional<Unit::Reply> Unit::GotoBootLoader(const std::vector<uint8_t>& request,
                                                uint64_t nowMs) {
  const uint32_t bootBaud = config_.bootRate != 0 ? config_.bootRate : listening_.baud;
  Restart(nowMs, config_.bootDelayMs, UnitMode::kBootLoader, Plain(bootBaud));
  return Echo(request);
}

std::optional<Unit::Reply> Unit::ReadBootLoaderVersion(const std::vector<uint8_t>& request,
                                                       uint64_t) {
  Reply r = Echo(request);
  Put8(r, (config_.mcuType << 4) | (config_.bootLoaderVersion & 0x0F));
  return r;
}

std::optional<Unit::Reply> Unit::ReadBootLoaderRelease(const std::vector<uint8_t>& request,
                                                       uint64_t) {
  Reply r = Echo(request);
  Put8(r, 0);  // reserved
  Put8(r, config_.mcuType);
  Put8(r, config_.bootLoaderVersion);
  Put8(r, bootRelease_);
  Put32(r, Checksum());
  Put8(r, BootFlags());
  return r;
}

std::optional<Unit::Reply> Unit::ReadAdvancedInfo(const std::vector<uint8_t>& request, uint64_t) {
  Reply r = Echo(request);
  Put8(r, 33u + config_.advancedExtra);  // bytes from here on: 33 fixed, then the optional ones
  Put8(r, 0);
  Put8(r, config_.mcuType);
  Put8(r, config_.bootLoaderVersion);
  Put8(r, bootRelease_);
  Put16(r, config_.cardNumber);
  Put16(r, config_.circuitCode);
  Put8(r, config_.variantLetter);
  Put8(r, config_.variantNumber);
  Put16(r, static_cast<uint16_t>(SoftwareVersion()));
  Put8(r, SoftwareRelease());
  Put8(r, config_.buildIncrement);
  for (uint8_t b : config_.buildTime) Put8(r, b);
  Put32(r, Checksum());
  Put16(r, CheckWord());
  Put32(r, SerialNumber());
  Put16(r, config_.productNumber);
  // Optional bytes, as many as configured: Modbus address, unit flags, boot loader flags
  // (our chosen meaning of the third byte), software variant, then reserved zeros.
  const uint8_t optional[7] = {
      config_.modbusAddress,
      config_.unitFlags,
      BootFlags(),
      static_cast<uint8_t>(SoftwareVariant() != 0 ? SoftwareVariant() : 0xFF),
      0,
      0,
      0};
  for (uint8_t i = 0; i < config_.advancedExtra && i < 7; ++i) Put8(r, optional[i]);
  return r;
}

std::optional<Unit::Reply> Unit::ReadExtendedInfo(const std::vector<uint8_t>& request, uint64_t) {
  Reply r = Echo(request);
  Put8(r, 24u + config_.extendedExtra);  // bytes after the flag byte
  Put8(r, config_.informationText.empty() ? 0 : 1);
  Put16(r, config_.maskFt);
  Put16(r, config_.maskRt);
  Put16(r, config_.maskNew);
  Put32(r, SerialNumber());
  for (int i = 0; i < 7; ++i) Put8(r, 0);  // reserved
  for (uint8_t b : config_.buildTime) Put8(r, b);
  Put8(r, static_cast<uint32_t>(config_.informationText.size()));
  for (uint8_t i = 0; i < config_.extendedExtra; ++i) Put8(r, 0);
  return r;
}

std::optional<Unit::Reply> Unit::ReadInformationText(const std::vector<uint8_t>& request,
                                                     uint64_t) {
  Reply r = Echo(request);
  r.insert(r.end(), config_.informationText.begin(), config_.informationText.end());
  return r;
}

std::optional<Unit::Reply> Unit::ListRemoteUnits(const std::vector<uint8_t>& request, uint64_t) {
  // Units that are restarting or not in their software are not on the bus (the caller
  // has brought every unit up to the present time).
  std::vector<uint8_t> ids;
  for (const Unit* remote : remotes_) {
    if (remote->Online() && remote->Mode() == UnitMode::kSoftware) {
      ids.push_back(remote->Id());
    }
  }
  Reply r = Echo(request);
  Put8(r, static_cast<uint32_t>(ids.size()));
  r.insert(r.end(), ids.begin(), ids.end());
  return r;
}

std::optional<Unit::Reply> Unit::ResetSystem(const std::vector<uint8_t>& request, uint64_t nowMs) {
  // The whole bus restarts: the units this one relays for, and itself.
  for (Unit* remote : relayed_) remote->SystemRestart(nowMs);
  PowerUp(nowMs, config_.restartMs);
  return Echo(request);
}

std::optional<Unit::Reply> Unit::GetModbusAddress(const std::vector<uint8_t>& request, uint64_t) {
  Reply r = Echo(request);
  Put8(r, config_.modbusAddress);
  return r;
}

std::optional<Unit::Reply> Unit::IsVComPort(const std::vector<uint8_t>& request, uint64_t) {
  Reply r = Echo(request);
  Put8(r, config_.vcom);
  return r;
}

std::optional<Unit::Reply> Unit::GetBufferSize(const std::vector<uint8_t>& request, uint64_t) {
  // Boot loaders of release 11 and later know 0x1F, release 10 knows 0x91, older ones
  // neither. The programmer knows 0x1F, and 0x91 too when it came with a boot loader of
  // release 10 or older (the program asks it with the boot loader's code).
  const uint8_t release = bootRelease_;
  const bool known = mode_ == UnitMode::kProgrammer
                         ? request[3] == 0x1F || release <= 10
                         : (request[3] == 0x1F ? release >= 11 : release == 10);
  if (!known) return std::nullopt;
  Reply r = Echo(request);
  Put16(r, mode_ == UnitMode::kProgrammer ? ProgrammerBufferSize() : config_.bufferSize);
  return r;
}

std::optional<Unit::Reply> Unit::SetProgrammerBaudRate(const std::vector<uint8_t>& request,
                                                       uint64_t) {
  // The boot loader knows the code of its release and the rate table of its release; the
  // flash programmer takes either code and always uses the newer table.
  const uint8_t release = bootRelease_;
  const bool programmer = mode_ == UnitMode::kProgrammer;
  if (!programmer && (request[3] == 0x23) != (release >= 11)) return std::nullopt;
  const bool newer = programmer || release >= 15;
  const uint32_t* table = newer ? kProgrammerRates : kOlderProgrammerRates;
  const size_t entries = newer ? std::size(kProgrammerRates) : std::size(kOlderProgrammerRates);
  const uint8_t index = request[4];
  if (index < 1 || index > entries || !Accepts(table[index - 1])) return std::nullopt;
  listening_ = Plain(table[index - 1]);  // after this reply
  return Echo(request);
}

std::optional<Unit::Reply> Unit::SetUnitBaudRate(const std::vector<uint8_t>& request, uint64_t) {
  const uint32_t baud = (uint32_t{request[4]} << 24) | (uint32_t{request[5]} << 16) |
                        (uint32_t{request[6]} << 8) | request[7];
  if (!Accepts(baud)) return std::nullopt;
  // A remote unit's own bus is not this line: only the unit on the port changes speed here.
  if (direct_ || behindProxy_) listening_ = Plain(baud);  // after this reply
  return Echo(request);
}

std::optional<Unit::Reply> Unit::Reset(const std::vector<uint8_t>& request, uint64_t nowMs) {
  if (mode_ == UnitMode::kProgrammer) FinishProgramming();
  PowerUp(nowMs, config_.restartMs);
  return Echo(request);
}

std::optional<Unit::Reply> Unit::IsUnitReady(const std::vector<uint8_t>& request, uint64_t nowMs) {
  Reply r = Echo(request);
  Put8(r, nowMs >= softwareStartMs_ + config_.readyAfterMs ? 1 : 0);
  return r;
}

std::optional<Unit::Reply> Unit::GetStringFileAttributes(const std::vector<uint8_t>& request,
                                                         uint64_t) {
  return eeprom_.GetStringFileAttributes(request);
}

std::optional<Unit::Reply> Unit::WriteStringsBlock(const std::vector<uint8_t>& request, uint64_t) {
  return eeprom_.WriteStringsBlock(request, faults_);
}

std::optional<Unit::Reply> Unit::VerifyStringsBlock(const std::vector<uint8_t>& request, uint64_t) {
  return eeprom_.VerifyStringsBlock(request, faults_);
}

void Unit::ProxyFor(Unit* proxied) {
  proxied_ = proxied;
  proxied_->behindProxy_ = true;
  proxyRate_ = proxied_->Listening().baud;
}

std::optional<Unit::Reply> Unit::OpenFirmcasterProxy(const std::vector<uint8_t>& request,
                                                     uint64_t) {
  if (config_.cardNumber != kTestJigCard) return std::nullopt;
  proxyOpen_ = true;
  Reply r = Echo(request);
  Put8(r, 0);
  return r;
}

std::optional<Unit::Reply> Unit::CloseFirmcasterProxy(const std::vector<uint8_t>& request,
                                                      uint64_t) {
  if (config_.cardNumber != kTestJigCard) return std::nullopt;
  proxyOpen_ = false;
  Reply r = Echo(request);
  Put8(r, 0);
  return r;
}

std::optional<Unit::Reply> Unit::SearchFirmcasterProxy(const std::vector<uint8_t>& request,
                                                       uint64_t nowMs) {
  if (config_.cardNumber != kTestJigCard) return std::nullopt;
  // Result 0: a unit found, with the jig's port it is on, the rate it talks at, its ID and
  // whether it is in its boot loader; 1: the service is not open or no unit answers.
  Reply r = Echo(request);
  if (proxied_ != nullptr) proxied_->Advance(nowMs);
  if (!proxyOpen_ || proxied_ == nullptr || !proxied_->Online()) {
    for (int i = 0; i < 8; ++i) Put8(r, i == 0 ? 1 : 0);
    return r;
  }
  const bool boot = proxied_->Mode() != UnitMode::kSoftware;
  proxyRate_ = proxied_->Listening().baud;
  Put8(r, 0);
  Put8(r, proxied_->Config().proxyPort);
  Put32(r, proxyRate_);
  Put8(r, boot ? kBootAddress : proxied_->Id());
  Put8(r, boot ? 1 : 0);
  return r;
}

std::optional<Unit::Reply> Unit::SetProxyBaudRate(const std::vector<uint8_t>& request, uint64_t) {
  if (config_.cardNumber != kTestJigCard) return std::nullopt;
  const uint8_t port = request[4];
  const uint32_t baud = (uint32_t{request[5]} << 24) | (uint32_t{request[6]} << 16) |
                        (uint32_t{request[7]} << 8) | request[8];
  // Status 0: the port runs at the rate from now on; 1: no such port or rate.
  const bool known = proxied_ != nullptr && port == proxied_->Config().proxyPort &&
                     std::find(kAllProxyRates, kAllProxyRates + std::size(kAllProxyRates),
                               baud) != kAllProxyRates + std::size(kAllProxyRates);
  if (known) proxyRate_ = baud;
  Reply r = Echo(request);
  Put8(r, port);
  Put32(r, baud);
  Put8(r, known ? 0 : 1);
  return r;
}

std::optional<std::vector<uint8_t>> Unit::Relay(const std::vector<uint8_t>& header,
                                                const std::vector<uint8_t>& packet,
                                                uint64_t nowMs, Unit*& answered) {
  answered = nullptr;
  if (!online_ || mode_ != UnitMode::kSoftware || !proxyOpen_ || proxied_ == nullptr ||
      header.size() != 5 || packet.empty() || header[3] != proxied_->Config().proxyPort) {
    return std::nullopt;
  }
  Unit& target = *proxied_;
  target.Advance(nowMs);
  // The jig's port talks to the unit at the port's rate, without parity: a unit listening
  // at other settings hears noise.
  if (!(target.Listening() == Plain(proxyRate_)) || !target.AnswersAt(packet[0])) {
    return std::nullopt;
  }
  answered = &target;
  std::optional<Reply> reply = target.Handle(packet, nowMs);
  if (!reply) return std::nullopt;
  std::vector<uint8_t> relayed = {header[0], 'G', '?', header[3],
                                  static_cast<uint8_t>(reply->size() & 0xFF)};
  relayed.insert(relayed.end(), reply->begin(), reply->end());
  return relayed;
}

}  // namespace sim
