#include "UpdateFiles.h"

#include "Unit.h"
#include "catalogue/FileChecks.h"
#include "wire/Crc16.h"

namespace sim {

namespace {

constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr size_t kMaxRecord = 8192;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

}  // namespace

bool ParseImageContainer(const uint8_t* bytes, size_t size, uint32_t& start,
                         std::vector<ImageRecord>& records, std::string& why) {
  records.clear();
  if (size < 12) {
    why = "container shorter than its header and end marker";
    return false;
  }
  start = Be32(bytes);
  const uint32_t total = Be32(bytes + 4);
  uint64_t sum = 0;
  size_t at = 8;
  while (true) {
    if (at + 4 > size) {
      why = "container without end marker";
      return false;
    }
    const uint32_t address = Be32(bytes + at);
    if (address == kEndMarker) {
      at += 4;
      break;
    }
    if (at + 6 > size) {
      why = "record head cut short at offset " + std::to_string(at);
      return false;
    }
    const size_t length = Be16(bytes + at + 4);
    if (length == 0 || length > kMaxRecord) {
      why = "record length " + std::to_string(length) + " at offset " + std::to_string(at);
      return false;
    }
    if (at + 6 + length > size) {
      why = "record cut short at offset " + std::to_string(at);
      return false;
    }
    records.push_back({address, std::vector<uint8_t>(bytes + at + 6, bytes + at + 6 + length)});
    sum += length;
    at += 6 + length;
  }
  if (at != size) {
    why = "bytes after the end marker";
    return false;
  }
  if (records.empty()) {
    why = "container without records";
    return false;
  }
  if (sum != total) {
    why = "data total " + std::to_string(total) + " is not the records' " + std::to_string(sum);
    return false;
  }
  return true;
}

bool CheckChecksumTrailer(const std::vector<uint8_t>& file, size_t& covered, std::string& why) {
  if (file.size() < 4) {
    why = "too short for a checksum trailer";
    return false;
  }
  covered = file.size() - 4;
  const uint32_t expected = Fletcher32(file.data(), covered);
  if (Be32(file.data() + covered) != expected) {
    why = "bad checksum trailer";
    return false;
  }
  return true;
}

bool CheckCrcTrailer(const std::vector<uint8_t>& file, size_t& covered, std::string& why) {
  if (file.size() < 2) {
    why = "too short for a CRC trailer";
    return false;
  }
  covered = file.size() - 2;
  const uint16_t crc = Crc16(file.data(), covered);
  if (file[covered] != (crc & 0xFF) || file[covered + 1] != (crc >> 8)) {
    why = "bad CRC trailer";
    return false;
  }
  return true;
}

bool ParsePackedResources(const std::vector<uint8_t>& file, std::vector<PackedFile>& files,
                          std::string& why) {
  files.clear();
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at == 2 && file[at] == 0 && file[at + 1] == 0) return true;  // terminator
    if (file.size() - at < 8) {
      why = "record head cut short at offset " + std::to_string(at);
      return false;
    }
    const uint16_t number = static_cast<uint16_t>(Be16(file.data() + at));
    const uint32_t size = Be32(file.data() + at + 2);
    if (uint64_t{size} + 8 > file.size() - at) {
      why = "record of file " + std::to_string(number) + " cut short";
      return false;
    }
    const uint8_t* data = file.data() + at + 6;
    const uint16_t crc = Crc16(data, size);
    if (data[size] != (crc & 0xFF) || data[size + 1] != (crc >> 8)) {
      why = "bad CRC of file " + std::to_string(number);
      return false;
    }
    files.push_back({number, size});
    at += 8 + size;
  }
  if (files.empty()) {
    why = "no records";
    return false;
  }
  return true;  // the buffer was full: no room for the terminator
}

// ---------------------------------------------------------------------------------------
// What the unit's boot loader does with the update files when the unit starts.

namespace {

std::string FileName(uint8_t drive, uint16_t number) {
  return std::to_string(drive) + ":" + std::to_string(number);
}

std::string Hex32(uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(v >> shift) & 0xF];
  return text;
}

}  // namespace

void Unit::ApplyUpdateFiles() {
  struct Step {
    uint8_t drive;
    uint16_t number;
  };
  static const Step kOrder[] = {
      {kUpdateDrive, kBootLoaderUpdateFile},           {kUpdateDrive, kSoftwareUpdateFile},
      {kUpdateDrive, kManufacturingUpdateFile},        {kUpdateDrive, kResourceUpdateFile},
      {kProgrammerUpdateDrive, kProgrammerUpdateFile},
  };
  FileSystem& files = files_.Files();
  for (const Step& step : kOrder) {
    SimFile* file = files.Find(step.drive, step.number);
    if (file == nullptr) continue;
    const std::vector<uint8_t> data = std::move(file->data);
    // A unit that has used its update files removes them, whatever became of them.
    files.Remove(step.drive, step.number);
    UpdateFileOutcome outcome{step.drive, step.number, false, ""};
    if (step.drive == kProgrammerUpdateDrive) {
      outcome.applied = CheckProgrammerFile(data, outcome.note);
    } else if (step.number == kBootLoaderUpdateFile || step.number == kSoftwareUpdateFile) {
      outcome.applied = ApplyImageFile(data, step.number == kSoftwareUpdateFile, outcome.note);
    } else if (step.number == kManufacturingUpdateFile) {
      outcome.applied = ApplyManufacturingFile(data, outcome.note);
    } else {
      outcome.applied = ApplyResourceFile(data, outcome.note);
    }
    notes_.push_back("update file " + FileName(step.drive, step.number) +
                     (outcome.applied ? " applied: " : " refused: ") + outcome.note);
    updateFiles_.push_back(std::move(outcome));
  }
}

// 1:258 and 1:259: an image container and its checksum trailer, programmed into the flash
// as a whole or not at all.
bool Unit::ApplyImageFile(const std::vector<uint8_t>& file, bool software, std::string& note) {
  size_t covered = 0;
  if (!CheckChecksumTrailer(file, covered, note)) return false;
  uint32_t start = 0;
  std::vector<ImageRecord> records;
  if (!ParseImageContainer(file.data(), covered, start, records, note)) return false;
  if (!flash_.Present()) {
    note = "no MCU flash";
    return false;
  }
  if (!flash_.ApplyImage(records, software)) {
    note = "a record lies outside the flash";
    return false;
  }
  if (software) {
    softwareGiven_ = true;
    const FlashCheckValues checks = *flash_.SoftwareChecks();
    note = "software programmed, checksum " + Hex32(checks.checksum) + " check word " +
           Hex32(checks.checkWord).substr(6);
  } else {
    bootRelease_ = config_.givenBootLoaderRelease;
    note = "boot loader programmed, release " + std::to_string(bootRelease_);
  }
  return true;
}

// 1:257: the 40-byte manufacturing record, written as both copies when its check word is
// good.
bool Unit::ApplyManufacturingFile(const std::vector<uint8_t>& file, std::string& note) {
  if (file.size() != kManufacturingRecordSize) {
    note = "not a 40-byte record (" + std::to_string(file.size()) + " bytes)";
    return false;
  }
  if (!ManufacturingRecordValid(file)) {
    note = "the record's check word is wrong";
    return false;
  }
  if (!flash_.WriteRecords(file, file)) {
    note = "no MCU flash";
    return false;
  }
  serial_ = ManufacturingRecordSerial(file);
  note = "manufacturing record for serial " + std::to_string(serial_);
  return true;
}

// 1:260: the plain packed resource file. The unit keeps it complemented as file 0 of drive
// 177, byte for byte what a direct update writes there.
bool Unit::ApplyResourceFile(const std::vector<uint8_t>& file, std::string& note) {
  std::vector<PackedFile> packed;
  if (!ParsePackedResources(file, packed, note)) return false;
  SimFile& kept = files_.Files().Create(kResourceDrive, kResourceFile);
  kept.data = file;
  for (uint8_t& b : kept.data) b = static_cast<uint8_t>(~b);
  note =
      std::to_string(packed.size()) + " files, kept as " + FileName(kResourceDrive, kResourceFile);
  return true;
}

// 193:0: the flash programmer container and its CRC-16 trailer; its records must lie in RAM.
bool Unit::CheckProgrammerFile(const std::vector<uint8_t>& file, std::string& note) {
  size_t covered = 0;
  if (!CheckCrcTrailer(file, covered, note)) return false;
  uint32_t start = 0;
  std::vector<ImageRecord> records;
  if (!ParseImageContainer(file.data(), covered, start, records, note)) return false;
  for (const ImageRecord& r : records) {
    if (!ram_.Contains(r.address, r.data.size())) {
      note = "a record lies outside RAM";
      return false;
    }
  }
  note = "flash programmer checked, start " + Hex32(start);
  return true;
}

}  // namespace sim
