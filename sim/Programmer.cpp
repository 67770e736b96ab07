// The RAM-resident flash programmer of a simulated unit: version, configuration, restart,
// MCU flash writes in the three modes (stop-and-wait, duplex window, buffered chunks with a
// commit), range erase, erasing the file system, backup blocks, the manufacturing fields;
// and what the unit reports about the software its flash holds.
#include <algorithm>

#include "ReplyBytes.h"
#include "Unit.h"

namespace sim {

namespace {

constexpr uint8_t kMaxSmallBlock = 128;
constexpr uint8_t kBackupBlock = 128;
constexpr uint8_t kNoSoftwareFlag = 0x01;
constexpr uint8_t kChecksumFailedFlag = 0x04;
constexpr int64_t kDefaultSlowFlashMsPerKiB = 10;
// Result of EraseFMS when the request does not carry the letters "FMS".
constexpr uint8_t kEraseFmsRefused = 0x01;


uint8_t StatusOf(Flash::Result result) {
  switch (result) {
    case Flash::Result::kOk:
      return kWriteOk;
    case Flash::Result::kNotErased:
      return kWriteHardwareFailure;
    case Flash::Result::kOutside:
      return kWriteOutsideFlash;
  }
  return kWriteHardwareFailure;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What the unit reports about its software.

bool Unit::HasSoftware() const {
  return flash_.SoftwareRuns((config_.bootFlags & kNoSoftwareFlag) == 0);
}

uint8_t Unit::BootFlags() const {
  uint8_t flags = config_.bootFlags;
  if (!flash_.SoftwareModelled()) return flags;
  if (HasSoftware()) return static_cast<uint8_t>(flags & ~(kNoSoftwareFlag | kChecksumFailedFlag));
  return static_cast<uint8_t>(flags | kNoSoftwareFlag | kChecksumFailedFlag);
}

bool Unit::SoftwareTook() const {
  return softwareGiven_ && config_.softwareTakes && config_.givenSoftwareVersion != 0;
}

int16_t Unit::SoftwareVersion() const {
  return SoftwareTook() ? config_.givenSoftwareVersion
                                                             : config_.softwareVersion;
}

uint8_t Unit::SoftwareRelease() const {
  return SoftwareTook() ? config_.givenSoftwareRelease
                                                             : config_.softwareRelease;
}

uint8_t Unit::SoftwareVariant() const {
  return SoftwareTook() ? config_.givenSoftwareVariant
                                                             : config_.softwareVariant;
}

uint32_t Unit::Checksum() const {
  const std::optional<firmcaster::FlashCheckValues> checks = flash_.SoftwareChecks();
  return checks ? checks->checksum : config_.checksum;
}

uint16_t Unit::CheckWord() const {
  const std::optional<firmcaster::FlashCheckValues> checks = flash_.SoftwareChecks();
  return checks ? checks->checkWord : config_.checkWord;
}

uint32_t Unit::TakeReplyDelayMs() {
  const uint32_t delay = replyDelayMs_;
  replyDelayMs_ = 0;
  return delay;
}

std::optional<std::vector<uint8_t>> Unit::TakeExtraReply() {
  std::optional<Reply> extra = std::move(extraReply_);
  extraReply_.reset();
  return extra;
}

// ---------------------------------------------------------------------------------------
// The programmer's life.

size_t Unit::ProgrammerBufferSize() const {
  return config_.programmerBufferSize != 0 ? config_.programmerBufferSize : config_.bufferSize;
}

void Unit::StartProgrammer(LineSettings settings) {
  mode_ = UnitMode::kProgrammer;
  listening_ = settings;
  run_.Reset();
  flash_.NewRun();
}

void Unit::FinishProgramming() {
  if (run_.failed) return;
  // The new boot loader runs from the next restart on (when it was written whole); the
  // programmer keeps the ways of the boot loader that started it.
  if (flash_.FinishBootLoaderWrite() && run_.bootLoaderWritten) bootLoaderRenewed_ = true;
  if (!flash_.SoftwareArea() || !flash_.SoftwareWrittenToEnd()) return;
  flash_.Seal();
  softwareGiven_ = true;
}

uint32_t Unit::SlowFlashMs(size_t bytes) const {
  uint32_t ms = 0;
  for (const FaultRule& rule : faults_.Rules()) {
    if (rule.kind != FaultKind::kSlowFlash) continue;
    const int64_t msPerKiB = rule.value >= 0 ? rule.value : kDefaultSlowFlashMsPerKiB;
    ms += static_cast<uint32_t>(msPerKiB * static_cast<int64_t>(bytes) / 1024);
  }
  return ms;
}

void Unit::AddFlashWork(size_t bytes) { replyDelayMs_ += SlowFlashMs(bytes); }

bool Unit::WriteRecordCopies(const std::vector<uint8_t>& main,
                             const std::vector<uint8_t>& secondary, uint64_t atMs,
                             uint64_t& tookMs) {
  if (!flash_.Present()) return false;
  const uint64_t erase = kRecordEraseMs + SlowFlashMs(flash_.RecordSectorSize());
  const uint64_t copy = kRecordCopyMs + SlowFlashMs(kManufacturingRecordSize);
  // The flash holds the copies as they will be once done; a power cut before then takes
  // back what was not yet programmed (PowerUp).
  recordWrite_ = RecordWrite{atMs + erase + copy, atMs + erase + 2 * copy, main, serial_};
  flash_.WriteRecords(main, secondary);
  // The unit carries the record's serial number from then on.
  if (ManufacturingRecordValid(main)) serial_ = ManufacturingRecordSerial(main);
  tookMs = erase + 2 * copy;
  return true;
}

void Unit::CutBlockWrite(uint64_t nowMs) {
  if (!blockWrite_) return;
  const BlockWrite w = *blockWrite_;
  blockWrite_.reset();
  if (nowMs >= w.doneMs) return;
  flash_.Unprogram(w.address, w.count);
  // Software missing a block is not software that can be finished.
  const std::optional<Flash::Span> area = flash_.SoftwareArea();
  if (area && w.address <= area->last && uint64_t{w.address} + w.count > area->first) {
    flash_.MarkDamaged();
  }
}

void Unit::CutRecordWrite(uint64_t nowMs) {
  if (!recordWrite_) return;
  const RecordWrite w = *recordWrite_;
  recordWrite_.reset();
  if (nowMs >= w.secondaryDoneMs) return;
  flash_.EraseRecordSector();
  if (nowMs >= w.mainDoneMs) {
    flash_.ProgramMainRecord(w.main);
  } else {
    serial_ = w.serialBefore;
  }
}

uint8_t Unit::ProgramOnce(int command, uint32_t address, const std::vector<uint8_t>& data,
                          uint64_t nowMs, bool& acknowledge) {
  // The last block sent again (its reply was lost) is acknowledged, not written twice.
  if (!run_.failed && address == run_.lastAddress && data == run_.lastData) {
    acknowledge = true;
    return kWriteOk;
  }
  const uint8_t status = ProgramBlock(command, address, data.data(), data.size(), nowMs, acknowledge);
  if (status == kWriteOk) {
    run_.lastAddress = address;
    run_.lastData = data;
  }
  return status;
}

uint8_t Unit::ProgramBlock(int command, uint32_t address, const uint8_t* data, size_t count,
                           uint64_t nowMs, bool& acknowledge) {
  acknowledge = true;
  // After a failure the programmer refuses every further write until it is restarted.
  if (run_.failed) return kWriteHardwareFailure;
  const uint32_t block = run_.blocks + 1;
  AddFlashWork(count);
  if (faults_.TakeFileFault(FaultKind::kHardwareFail, command, block)) {
    run_.failed = true;
    flash_.MarkDamaged();
    return kWriteHardwareFailure;
  }
  const uint8_t status = StatusOf(flash_.Program(address, data, count));
  if (status != kWriteOk) {
    run_.failed = true;
    flash_.MarkDamaged();
    return status;
  }
  run_.blocks = block;
  if (address - flash_.Layout()->flashBase < kBootAreaSize) run_.bootLoaderWritten = true;
  if (faults_.TakeFileFault(FaultKind::kPowerCut, command, block)) {
    // The block is in flash, but the unit loses power before it can answer.
    flash_.MarkDamaged();
    PowerUp(nowMs, config_.powerOffMs);
    acknowledge = false;
    return kWriteOk;
  }
  // With slow flash the bytes are in only once the reply's wait is over.
  if (replyDelayMs_ > 0) blockWrite_ = BlockWrite{nowMs + replyDelayMs_, address, count};
  if (faults_.TakeFileFault(FaultKind::kMissAck, command, block)) acknowledge = false;
  if (faults_.TakeFileFault(FaultKind::kCtsDrop, command, block)) {
    ctsOffUntilMs_ = nowMs + config_.ctsOffMs;
  }
  return kWriteOk;
}

// ---------------------------------------------------------------------------------------
// Command handlers. Request bytes 0 to 3 are address, 0x45, 0x10, command code.

std::optional<Unit::Reply> Unit::GetProgrammerVersion(const std::vector<uint8_t>& request,
                                                      uint64_t) {
  Reply r = Echo(request);
  Put8(r, config_.programmerMajor);
  Put8(r, config_.programmerMinor);
  return r;
}

// 0x33: the programmer finishes what it wrote and starts again, at 115200 baud without
// parity (an H8S2145 keeps its line settings).
std::optional<Unit::Reply> Unit::ResetProgrammer(const std::vector<uint8_t>& request, uint64_t) {
  FinishProgramming();
  StartProgrammer(config_.mcuType == kMcuH8S2145 ? listening_ : LineSettings{kProgrammerBaud});
  return Echo(request);
}

std::optional<Unit::Reply> Unit::ConfigureProgrammer(const std::vector<uint8_t>& request,
                                                     uint64_t) {
  run_.configuredMode = request[4];
  return Echo(request);
}

// 0x35: first (32), last (32): erases every sector the range touches; the range becomes
// the software area. A range outside the flash is not answered.
std::optional<Unit::Reply> Unit::EraseRange(const std::vector<uint8_t>& request, uint64_t) {
  const size_t erased = flash_.EraseRange(Get32(request, 4), Get32(request, 8));
  if (erased == 0) return std::nullopt;
  AddFlashWork(erased);
  return Echo(request);
}

// 0x36: drive, "FMS": removes every file of the drive; result 0, or 1 without "FMS".
std::optional<Unit::Reply> Unit::EraseFms(const std::vector<uint8_t>& request, uint64_t) {
  const uint8_t drive = request[4];
  const bool fms = request[5] == 'F' && request[6] == 'M' && request[7] == 'S';
  if (fms) {
    files_.CloseAll();
    files_.Files().EraseDrive(drive);
  }
  Reply r = Echo(request);
  Put8(r, drive);
  Put8(r, fms ? 0 : kEraseFmsRefused);
  return r;
}

// 0x40 (0x30 on an H8S2145): address (32), count (8, at most 128), data; 0x42: address (32),
// count (16, at most the buffer size), data. The reply echoes address and count and gives
// the status. A block equal to the last one written (sent again after a lost reply) is
// answered without being written twice.
std::optional<Unit::Reply> Unit::WriteMcu(const std::vector<uint8_t>& request, uint64_t nowMs) {
  const bool large = request[3] == 0x42;
  const uint32_t address = Get32(request, 4);
  const size_t count = large ? Get16(request, 8) : request[8];
  const size_t at = large ? 10 : 9;
  if (count == 0 || (!large && count > kMaxSmallBlock)) return std::nullopt;
  const std::vector<uint8_t> data(request.begin() + static_cast<std::ptrdiff_t>(at), request.end());
  uint8_t status = kWriteOk;
  bool acknowledge = true;
  if (count > ProgrammerBufferSize()) {
    status = kWriteTooLong;
  } else {
    status = ProgramOnce(request[3], address, data, nowMs, acknowledge);
  }
  if (!online_ || mode_ != UnitMode::kProgrammer) return std::nullopt;  // the power went
  Reply r = Echo(request);
  Put32(r, address);
  if (large) {
    Put16(r, static_cast<uint32_t>(count));
  } else {
    Put8(r, static_cast<uint32_t>(count));
  }
  Put8(r, status);
  if (faults_.TakeFileFault(FaultKind::kDupAck, request[3], run_.blocks) && status == kWriteOk) {
    extraReply_ = r;
  }
  if (!acknowledge) return std::nullopt;
  return r;
}

// 0x41 (0x31 on an H8S2145): sequence word (16; bit 15 marks the first piece of a record),
// address (32), count (8), data. Blocks are written in sequence order from 0 in each run;
// each acknowledgement names the last block taken in order (so it covers every block
// before it) with the length byte and the status. A block sent again is acknowledged
// without being written; a block after a gap (one before it was lost) is not written, and
// the acknowledgement repeats the last block taken.
std::optional<Unit::Reply> Unit::WriteMcuWindow(const std::vector<uint8_t>& request,
                                                uint64_t nowMs) {
  const uint16_t word = static_cast<uint16_t>(Get16(request, 4));
  const int32_t sequence = word & 0x7FFF;
  const uint32_t address = Get32(request, 6);
  const size_t count = request[10];
  if (count == 0 || count > kMaxSmallBlock) return std::nullopt;
  auto ack = [&](uint16_t ackWord, uint32_t ackAddress, uint8_t length, uint8_t status) {
    Reply r = Echo(request);
    Put16(r, ackWord);
    Put32(r, ackAddress);
    Put8(r, length);
    Put8(r, status);
    return r;
  };
  if (run_.failed) return ack(word, address, static_cast<uint8_t>(count), kWriteHardwareFailure);
  if (sequence != run_.lastSequence + 1) {
    if (run_.lastSequence < 0) return std::nullopt;
    return ack(run_.lastWord, run_.lastWindowAddress, run_.lastWindowLength, kWriteOk);
  }
  bool acknowledge = true;
  const uint8_t status =
      ProgramBlock(request[3], address, request.data() + 11, count, nowMs, acknowledge);
  if (!online_ || mode_ != UnitMode::kProgrammer) return std::nullopt;  // the power went
  if (status == kWriteOk) {
    run_.lastSequence = sequence;
    run_.lastWord = word;
    run_.lastWindowAddress = address;
    run_.lastWindowLength = static_cast<uint8_t>(count);
  }
  Reply r = ack(word, address, static_cast<uint8_t>(count), status);
  if (status == kWriteOk && faults_.TakeFileFault(FaultKind::kDupAck, request[3], run_.blocks)) {
    extraReply_ = r;
  }
  if (!acknowledge) return std::nullopt;
  return r;
}

// 0x3A: address (32), length (16): programs the first `length` bytes of the collected
// chunks; the reply echoes address and length and gives the status.
std::optional<Unit::Reply> Unit::CommitMcu(const std::vector<uint8_t>& request, uint64_t nowMs) {
  const uint32_t address = Get32(request, 4);
  const size_t length = Get16(request, 8);
  if (length == 0) return std::nullopt;
  uint8_t status = kWriteOk;
  bool acknowledge = true;
  if (length > run_.chunks.bytes.size()) {
    status = kWriteTooLong;
  } else {
    const std::vector<uint8_t> data(run_.chunks.bytes.begin(),
                                    run_.chunks.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    status = ProgramOnce(request[3], address, data, nowMs, acknowledge);
  }
  if (!online_ || mode_ != UnitMode::kProgrammer) return std::nullopt;  // the power went
  Reply r = Echo(request);
  Put32(r, address);
  Put16(r, static_cast<uint32_t>(length));
  Put8(r, status);
  if (status == kWriteOk && faults_.TakeFileFault(FaultKind::kDupAck, request[3], run_.blocks)) {
    extraReply_ = r;
  }
  if (!acknowledge) return std::nullopt;
  return r;
}

// 0x50: address (32), count (8) = 128, 128 bytes: programs a block of the backup area
// (the first write into the boot sector in a run erases it, as any write there does).
// Result 0, 1 when the bytes were not erased, 2 outside the backup area.
std::optional<Unit::Reply> Unit::WriteBackupBlock(const std::vector<uint8_t>& request,
                                                  uint64_t) {
  const uint32_t address = Get32(request, 4);
  if (request[8] != kBackupBlock) return std::nullopt;
  const McuLayout* layout = flash_.Layout();
  const bool inArea = layout != nullptr && layout->backupLength != 0 &&
                      address >= layout->backupFirst &&
                      uint64_t{address} + kBackupBlock <=
                          uint64_t{layout->backupFirst} + layout->backupLength;
  uint8_t result = kWriteOutsideFlash;
  if (inArea) {
    result = StatusOf(flash_.Program(address, request.data() + 9, kBackupBlock));
    AddFlashWork(kBackupBlock);
  }
  Reply r = Echo(request);
  Put32(r, address);
  Put8(r, kBackupBlock);
  Put8(r, result);
  return r;
}

// 0x51: address (32), count (8) = 128: the flash bytes.
std::optional<Unit::Reply> Unit::ReadBackupBlock(const std::vector<uint8_t>& request, uint64_t) {
  const uint32_t address = Get32(request, 4);
  if (request[8] != kBackupBlock || !flash_.Contains(address, kBackupBlock)) return std::nullopt;
  Reply r = Echo(request);
  Put32(r, address);
  Put8(r, kBackupBlock);
  const std::vector<uint8_t> bytes = flash_.Read(address, kBackupBlock);
  r.insert(r.end(), bytes.begin(), bytes.end());
  return r;
}

// 0x52: the 40-byte record: written as both copies when its check word is good (else 9)
// and it carries a serial number (else 8); the unit reports that serial number from then on.
std::optional<Unit::Reply> Unit::UpdateManufacturingFields(const std::vector<uint8_t>& request,
                                                           uint64_t nowMs) {
  const std::vector<uint8_t> record(request.begin() + 4, request.end());
  uint8_t result = kFieldsValid;
  if (config_.updateResult >= 0) {
    result = static_cast<uint8_t>(config_.updateResult);
  } else if (!ManufacturingRecordValid(record)) {
    result = kFieldsBadKey;
  } else if (ManufacturingRecordSerial(record) == 0 ||
             ManufacturingRecordSerial(record) == 0xFFFFFFFF) {
    result = kFieldsBadSerial;
  } else {
    uint64_t tookMs = 0;
    if (!WriteRecordCopies(record, record, nowMs, tookMs)) {
      result = kFieldsMainFailed;
    } else {
      replyDelayMs_ += static_cast<uint32_t>(tookMs);
    }
  }
  Reply r = Echo(request);
  Put8(r, result);
  return r;
}

// 0x53: serial number (32): checks both copies against it and repairs one from the other.
std::optional<Unit::Reply> Unit::PreserveManufacturingFields(const std::vector<uint8_t>& request,
                                                             uint64_t nowMs) {
  const uint32_t serial = Get32(request, 4);
  uint8_t result = kFieldsValid;
  if (config_.preserveResult >= 0) {
    result = static_cast<uint8_t>(config_.preserveResult);
  } else {
    const std::vector<uint8_t> main = flash_.MainRecord();
    const std::vector<uint8_t> secondary = flash_.SecondaryRecord();
    auto good = [&](const std::vector<uint8_t>& record) {
      return ManufacturingRecordValid(record) && ManufacturingRecordSerial(record) == serial;
    };
    const bool mainGood = good(main);
    const bool secondaryGood = good(secondary);
    // A repair rewrites the one sector that holds both copies: erase, main, secondary.
    uint64_t tookMs = 0;
    if (mainGood && secondaryGood) {
      result = kFieldsValid;
    } else if (mainGood) {
      result = WriteRecordCopies(main, main, nowMs, tookMs) ? kFieldsUpdated : kFieldsSecondaryFailed;
    } else if (secondaryGood) {
      result = WriteRecordCopies(secondary, secondary, nowMs, tookMs) ? kFieldsFromSecondary
                                                                      : kFieldsMainFailed;
    } else {
      result = kFieldsNoneValid;
    }
    replyDelayMs_ += static_cast<uint32_t>(tookMs);
  }
  Reply r = Echo(request);
  Put8(r, result);
  return r;
}

// 0x19 (the software): the 40-byte record: 0 when the main copy in flash is the same.
std::optional<Unit::Reply> Unit::CheckManufacturingFields(const std::vector<uint8_t>& request,
                                                          uint64_t) {
  const std::vector<uint8_t> record(request.begin() + 4, request.end());
  uint8_t result = flash_.MainRecord() == record ? kFieldsValid : kFieldsDifferent;
  if (config_.checkResult >= 0) result = static_cast<uint8_t>(config_.checkResult);
  Reply r = Echo(request);
  Put8(r, result);
  return r;
}

}  // namespace sim
