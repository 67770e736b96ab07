/*
 * Checks update files and applies them to the simulated unit as it starts. ScheduleUpdateFiles
 * looks for the files in a fixed order and gives each one it finds a begin step, which reads and
 * checks it, and an end step, which lays an image, removes the file and records the outcome. The
 * Apply and Check methods lean on the free parsers, which return false with a reason that ends up
 * as the outcome's note. Both steps of a file share its records and outcome, and a file starts
 * only when the one before it has ended.
 */
#include "UpdateFiles.h"

#include <algorithm>
#include <memory>

#include "Unit.h"
#include "catalogue/FileChecks.h"
#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

namespace {

// Stands where a record's address would be, so no record can start at this address.
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr size_t kMaxRecord = 8192;

// Reads high byte first and does not check bounds, so callers test the length beforehand. The
// bytes are widened before the shift because 0x80 or more, moved up 24 places as an int, would
// reach the sign bit.
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

}  // namespace

// The layout is start address (4 bytes), data total (4), then records of address (4), length (2)
// and data, then the end marker (4). One record of 3 bytes makes 8 + 6 + 3 + 4 = 21 bytes with a
// total of 3. On failure, records may hold those read so far, so callers must go by the return
// value.
bool ParseImageContainer(const uint8_t* bytes, size_t size, uint32_t& start,
                         std::vector<ImageRecord>& records, std::string& why) {
  records.clear();
  if (size < 12) {
    why = "container shorter than its header and end marker";
    return false;
  }
  start = Be32(bytes);
  const uint32_t total = Be32(bytes + 4);
  // Kept in 64 bits so that the sum cannot wrap round and match a 32-bit total by accident.
  uint64_t sum = 0;
  size_t at = 8;
  while (true) {
    // Only four bytes are required here because the end marker has no length field; the six bytes
    // of a record head are required once the marker is ruled out.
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
  // The marker must be the very last thing, so callers pass a size without the trailer.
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

// On success, covered is the length without the trailer, ready for ParseImageContainer. The sum is
// stored high byte first, unlike the CRC in CheckCrcTrailer.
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
  // Low byte first: a CRC of 0x1234 ends the file as 34 12.
  if (file[covered] != (crc & 0xFF) || file[covered + 1] != (crc >> 8)) {
    why = "bad CRC trailer";
    return false;
  }
  return true;
}

// A record is number (2 bytes), size (4), data and CRC (2), so it takes 8 + size bytes. The CRC
// covers the data alone, not the head. Only number and size are handed back.
bool ParsePackedResources(const std::vector<uint8_t>& file, std::vector<PackedFile>& files,
                          std::string& why) {
  files.clear();
  size_t at = 0;
  while (at < file.size()) {
    // Two zero bytes count as the terminator only when they are the last two; elsewhere they are
    // read as a file number.
    if (file.size() - at == 2 && file[at] == 0 && file[at + 1] == 0) return true;  // terminator
    if (file.size() - at < 8) {
      why = "record head cut short at offset " + std::to_string(at);
      return false;
    }
    const uint16_t number = static_cast<uint16_t>(Be16(file.data() + at));
    const uint32_t size = Be32(file.data() + at + 2);
    // Added in 64 bits: in 32 bits a size of 0xFFFFFFFF plus 8 would wrap to 7 and pass.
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

// Always gives "0x" and eight digits, a fixed width that ApplyImageFile relies on when it cuts the
// text.
std::string Hex32(uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(v >> shift) & 0xF];
  return text;
}

}  // namespace

// Returns the time that the files found will take together, 0 if there are none. The work itself
// is done later, by the scheduled steps.
uint64_t Unit::ScheduleUpdateFiles(uint64_t atMs) {
  struct Step {
    uint8_t drive;
    uint16_t number;
  };
  static const Step kOrder[] = {
      {kUpdateDrive, kBootLoaderUpdateFile},           {kUpdateDrive, kSoftwareUpdateFile},
      {kUpdateDrive, kManufacturingUpdateFile},        {kUpdateDrive, kResourceUpdateFile},
      {kProgrammerUpdateDrive, kProgrammerUpdateFile},
  };
  uint64_t at = atMs;
  for (const Step& step : kOrder) {
    const SimFile* file = files_.Files().Find(step.drive, step.number);
    // A missing file costs no time and leaves no outcome.
    if (file == nullptr) continue;
    // Reading, checking and applying a file takes its time by size; the record's copies
    // take the flash's own time after that.
    const uint64_t read = std::max<uint64_t>(1, file->data.size() * kUpdateFileMsPerKiB / 1024);
    // The division rounds down, so a small file could come to 0; the floor of 1 ms keeps its end
    // later than its begin.
    uint64_t took = read;
    if (step.number == kManufacturingUpdateFile && step.drive == kUpdateDrive) {
      took += kRecordEraseMs + SlowFlashMs(flash_.RecordSectorSize()) +
              2 * (kRecordCopyMs + SlowFlashMs(kManufacturingRecordSize));
    }
    const uint64_t begin = at;
    const uint64_t end = at + took;
    // The shared state of one file's begin and end; both run, or the power went between.
    auto records = std::make_shared<std::vector<ImageRecord>>();
    auto outcome =
        std::make_shared<UpdateFileOutcome>(UpdateFileOutcome{step.drive, step.number, false, ""});
    // Called from the end step only, so until then the file is still in place and has no entry in
    // updateFiles_.
    auto finish = [this, outcome]() {
      // A unit that has used its update files removes them, whatever became of them.
      files_.Files().Remove(outcome->drive, outcome->number);
      notes_.push_back("update file " + FileName(outcome->drive, outcome->number) +
                       (outcome->applied ? " applied: " : " refused: ") + outcome->note);
      updateFiles_.push_back(*outcome);
    };
    Schedule(begin, [this, step, begin, read, records, outcome]() {
      const SimFile* f = files_.Files().Find(step.drive, step.number);
      // The file is looked up afresh, since this runs later than the scheduling. If it has gone,
      // the data is empty, and each of the checks below refuses that.
      const std::vector<uint8_t> data = f != nullptr ? f->data : std::vector<uint8_t>{};
      if (step.drive == kProgrammerUpdateDrive) {
        outcome->applied = CheckProgrammerFile(data, outcome->note);
      } else if (step.number == kBootLoaderUpdateFile || step.number == kSoftwareUpdateFile) {
        outcome->applied =
            ApplyImageFile(data, step.number == kSoftwareUpdateFile, outcome->note, *records);
      } else if (step.number == kManufacturingUpdateFile) {
        outcome->applied = ApplyManufacturingFile(data, outcome->note);
        // Once read and checked, the copies are written one after the other.
        if (outcome->applied) {
          // The bytes are captured by copy because the begin step's own data is gone when this
          // runs.
          Schedule(begin + read, [this, data, at = begin + read]() {
            uint64_t tookMs = 0;
            // The time reported back is not used: the end was already fixed from the same kind of
            // sum above.
            WriteRecordCopies(data, data, at, tookMs);
          });
        }
      } else {
        outcome->applied = ApplyResourceFile(data, outcome->note);
      }
    });
    Schedule(end, [this, step, records, outcome, finish]() {
      // Only image files fill records; for the others this step just finishes.
      if (outcome->applied && !records->empty()) {
        const bool software = step.number == kSoftwareUpdateFile;
        flash_.FinishImage(*records, software);
        if (software) {
          // Set after the image is laid, so a unit stopped between the two steps does not count
          // the software as given. The boot loader release follows the same rule.
          softwareGiven_ = true;
        } else {
          bootRelease_ = config_.givenBootLoaderRelease;
        }
      }
      finish();
    });
    at = end;
  }
  return at - atMs;
}

// 1:258 and 1:259: an image container and its checksum trailer, checked as a whole; the
// sectors it needs are erased now, the records laid when the file is done (FinishImage).
bool Unit::ApplyImageFile(const std::vector<uint8_t>& file, bool software, std::string& note,
                          std::vector<ImageRecord>& records) {
  // The trailer is checked first, so the flash is not touched for a damaged file.
  size_t covered = 0;
  if (!CheckChecksumTrailer(file, covered, note)) return false;
  uint32_t start = 0;
  if (!ParseImageContainer(file.data(), covered, start, records, note)) return false;
  if (!flash_.Present()) {
    note = "no MCU flash";
    records.clear();
    return false;
  }
  if (!flash_.BeginImage(records, software)) {
    note = "a record lies outside the flash";
    records.clear();
    return false;
  }
  if (software) {
    // The checks the image will give once laid.
    Flash laid = flash_;
    // Done on a copy: the unit's own flash gets these records only in the end step.
    laid.FinishImage(records, true);
    const FlashCheckValues checks = *laid.SoftwareChecks();
    // Dropping six characters removes "0x" and the upper four digits, so 0x0000ABCD shows as ABCD.
    note = "software programmed, checksum " + Hex32(checks.checksum) + " check word " +
           Hex32(checks.checkWord).substr(6);
  } else {
    note = "boot loader programmed, release " + std::to_string(config_.givenBootLoaderRelease);
  }
  return true;
}

// 1:257: the 40-byte manufacturing record, written as both copies when its check word is
// good (the copies are written by the caller, one after the other).
bool Unit::ApplyManufacturingFile(const std::vector<uint8_t>& file, std::string& note) {
  // This method only checks and writes the note; the length comes first because the calls below
  // take the bytes as a full record.
  if (file.size() != kManufacturingRecordSize) {
    note = "not a 40-byte record (" + std::to_string(file.size()) + " bytes)";
    return false;
  }
  if (!ManufacturingRecordValid(file)) {
    note = "the record's check word is wrong";
    return false;
  }
  if (!flash_.Present()) {
    note = "no MCU flash";
    return false;
  }
  note = "manufacturing record for serial " + std::to_string(ManufacturingRecordSerial(file));
  return true;
}

// 1:260: the plain packed resource file. The unit keeps it complemented as file 0 of drive
// 177, byte for byte what a direct update writes there.
bool Unit::ApplyResourceFile(const std::vector<uint8_t>& file, std::string& note) {
  std::vector<PackedFile> packed;
  // Parsed before Create, so a bad file leaves the resource file already kept as it was.
  if (!ParsePackedResources(file, packed, note)) return false;
  SimFile& kept = files_.Files().Create(kResourceDrive, kResourceFile);
  kept.data = file;
  // Each bit is flipped, 0x00 becoming 0xFF. The cast is needed because ~ works on an int.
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
  // A local list, so the shared one stays empty and the end step lays nothing in the flash.
  std::vector<ImageRecord> records;
  if (!ParseImageContainer(file.data(), covered, start, records, note)) return false;
  // One record outside RAM is enough to refuse the whole file.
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
