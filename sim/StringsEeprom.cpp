#include "StringsEeprom.h"

#include <algorithm>

#include "BusFile.h"

namespace sim {

namespace {

constexpr uint8_t kErased = 0xFF;
// The header GetStringFileAttributes reports: size (32), second word (32), magic (16),
// check word (16), as they stand at the start of the EEPROM.
constexpr size_t kHeaderSize = 12;
// A reply repeats the request's address, function, group and command code; a block reply
// also its offset (32) and length n, request bytes 4 to 8.
constexpr size_t kEchoSize = 4;
constexpr size_t kOffsetAt = 4;
constexpr size_t kLengthAt = 8;
constexpr size_t kDataAt = 9;
constexpr uint8_t kWriteStringsBlockCode = 0x59;
constexpr uint8_t kVerifyStringsBlockCode = 0x5A;

uint32_t OffsetOf(const std::vector<uint8_t>& request) {
  return uint32_t{request[kOffsetAt]} << 24 | uint32_t{request[kOffsetAt + 1]} << 16 |
         uint32_t{request[kOffsetAt + 2]} << 8 | request[kOffsetAt + 3];
}

StringsEeprom::Reply Echo(const std::vector<uint8_t>& request, size_t size) {
  return StringsEeprom::Reply(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace

size_t EepromSize(EepromKind kind) {
  return kind == EepromKind::kSmall ? kSmallEepromSize : kLargeEepromSize;
}

StringsEeprom::StringsEeprom(const UnitConfig& config)
    : kind_(config.eeprom), bytes_(EepromSize(config.eeprom), kErased) {
  const size_t n = std::min(config.stringsFile.size(), bytes_.size());
  std::copy(config.stringsFile.begin(), config.stringsFile.begin() + static_cast<std::ptrdiff_t>(n),
            bytes_.begin());
}

uint8_t StringsEeprom::State() const {
  switch (kind_) {
    case EepromKind::kSmall:
      return 0;
    case EepromKind::kLarge:
      return 1;
    case EepromKind::kFailed:
      return 2;
  }
  return 2;
}

// The state, then the header as it stands in the EEPROM (a failed EEPROM still reports
// what it holds).
StringsEeprom::Reply StringsEeprom::GetStringFileAttributes(
    const std::vector<uint8_t>& request) const {
  Reply r = Echo(request, kEchoSize);
  r.push_back(State());
  r.insert(r.end(), bytes_.begin(), bytes_.begin() + kHeaderSize);
  return r;
}

// Blocks are stored wherever they say, in any order. Nothing is stored when the EEPROM
// has failed, the block does not fit, or a flash failure is injected from its offset on.
StringsEeprom::Reply StringsEeprom::WriteStringsBlock(const std::vector<uint8_t>& request,
                                                      FaultSet& faults) {
  const uint32_t offset = OffsetOf(request);
  const size_t length = request[kLengthAt];
  uint8_t status = kStringsWriteOk;
  if (kind_ == EepromKind::kFailed) {
    status = kStringsWriteFailed;
  } else if (uint64_t{offset} + length > bytes_.size()) {
    status = kStringsPastTheEnd;
  } else if (faults.TakeFileFault(FaultKind::kFlashFail, kWriteStringsBlockCode, offset)) {
    status = kStringsWriteFailed;
  } else {
    std::copy(request.begin() + kDataAt,
              request.begin() + static_cast<std::ptrdiff_t>(kDataAt + length),
              bytes_.begin() + offset);
  }
  Reply r = Echo(request, kDataAt);
  r.push_back(status);
  return r;
}

// The bytes at the offset; bytes past the end of the EEPROM read as erased.
StringsEeprom::Reply StringsEeprom::VerifyStringsBlock(const std::vector<uint8_t>& request,
                                                       FaultSet& faults) const {
  const uint64_t offset = OffsetOf(request);
  const size_t length = request[kLengthAt];
  Reply r = Echo(request, kDataAt);
  for (size_t i = 0; i < length; ++i) {
    r.push_back(offset + i < bytes_.size() ? bytes_[offset + i] : kErased);
  }
  const std::optional<uint32_t> flip =
      faults.TakeFlip(kVerifyStringsBlockCode, static_cast<uint32_t>(offset), length);
  if (flip) r[kDataAt + (*flip - offset)] ^= 0xFF;
  return r;
}

bool SetEepromKey(UnitConfig& unit, const std::string& key, const std::string& value,
                  std::string& error) {
  if (key == "eeprom") {
    if (value == "8k" || value == "8K") {
      unit.eeprom = EepromKind::kSmall;
    } else if (value == "128k" || value == "128K") {
      unit.eeprom = EepromKind::kLarge;
    } else if (value == "failed") {
      unit.eeprom = EepromKind::kFailed;
    } else {
      error = "eeprom is 8k, 128k or failed";
    }
    return true;
  }
  if (key == "strings_file") {
    ParseFileContent(value, unit.stringsFile, error);
    return true;
  }
  return false;
}

bool CheckEeprom(const UnitConfig& unit, std::string& error) {
  const size_t size = EepromSize(unit.eeprom);
  if (unit.stringsFile.size() <= size) return true;
  error = "strings_file is " + std::to_string(unit.stringsFile.size()) + " bytes, more than the " +
          std::to_string(size >> 10) + " KiB EEPROM holds";
  return false;
}

}  // namespace sim
