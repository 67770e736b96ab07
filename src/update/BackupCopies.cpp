#include "update/BackupCopies.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"
#include "shell/RunLogFile.h"
#include "units/Rpc.h"
#include "update/ManufacturingFields.h"
#include "update/McuFlash.h"
#include "wire/BigEndian.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace {

// The file: "TVBF", format, state, MCU type, a zero, card (16), serial (32), first address
// (32), length (16), the area's bytes, CRC-16 of everything before it (big-endian).
constexpr char kMagic[4] = {'T', 'V', 'B', 'F'};
constexpr uint8_t kFormat = 1;
constexpr uint8_t kClosed = 0;
constexpr uint8_t kOpen = 1;
constexpr size_t kHeadLength = 20;
constexpr size_t kCrcLength = 2;
constexpr int32_t kBlock = 128;
constexpr uint8_t kErased = 0xFF;
// Longer than any copy: a bigger file is not one.
constexpr size_t kReadLimit = kHeadLength + kMaxBackupLength + kCrcLength + 1;

const char kFilePrefix[] = "BackupFields_";
const char kFileSuffix[] = ".bin";

std::string Join(const std::string& folder, const std::string& name) {
  return folder + platform::PathSeparator() + name;
}

bool BlockErased(const uint8_t* block) {
  return std::all_of(block, block + kBlock, [](uint8_t b) { return b == kErased; });
}

// The whole file, at most kReadLimit bytes; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  const int file = platform::FileOpen(path, platform::OpenMode::kRead);
  if (file < 0) return false;
  bytes->assign(kReadLimit, 0);
  size_t have = 0;
  bool good = true;
  while (have < kReadLimit) {
    const long got = platform::FileRead(file, bytes->data() + have, kReadLimit - have);
    if (got < 0) good = false;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  platform::FileClose(file);
  bytes->resize(have);
  return good;
}

// The copy fits the unit: its card, MCU type and area, and the serial number looked for.
bool CopyFits(const BackupCopy& copy, const Unit& unit, uint32_t serial) {
  const BackupArea area = FindBackupArea(unit);
  return copy.card == unit.CardNumber && copy.mcu == unit.McuType && copy.serial == serial &&
         copy.first == area.first && copy.length == area.length;
}

void SerialLine(const char* lead, uint32_t serial, const std::string& tail) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteInt(debug, serial);
  WriteText(debug, tail.c_str());
  WriteText(debug, "\r\n");
}

void Console(const std::string& text) {
  TextSink info = InfoSink();
  WriteText(info, text.c_str());
  WriteText(info, "\r\n");
}

}  // namespace

std::string UnitBackupsFolder() { return Join(ProgramDataFolder().str(), "UnitBackups"); }

std::string BackupCopyFile(const std::string& folder, uint16_t card, uint32_t serial) {
  return Join(folder, kFilePrefix + std::to_string(card) + "_" +
                                       std::to_string(serial) + kFileSuffix);
}

std::vector<uint8_t> EncodeBackupCopy(const BackupCopy& copy) {
  std::vector<uint8_t> bytes(kHeadLength + static_cast<size_t>(copy.length) + kCrcLength, 0);
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  bytes[4] = kFormat;
  bytes[5] = copy.open ? kOpen : kClosed;
  bytes[6] = copy.mcu;
  StoreBigEndianWord(bytes.data() + 8, copy.card);
  StoreBigEndianLong(bytes.data() + 10, copy.serial);
  StoreBigEndianLong(bytes.data() + 14, copy.first);
  StoreBigEndianWord(bytes.data() + 18, static_cast<uint16_t>(copy.length));
  std::copy(copy.bytes, copy.bytes + copy.length, bytes.begin() + kHeadLength);
  const size_t crcAt = bytes.size() - kCrcLength;
  StoreBigEndianWord(bytes.data() + crcAt, Crc16(bytes.data(), crcAt));
  return bytes;
}

bool ParseBackupCopy(const std::vector<uint8_t>& bytes, BackupCopy* copy) {
  if (bytes.size() < kHeadLength + kCrcLength) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || bytes[4] != kFormat ||
      bytes[5] > kOpen || bytes[7] != 0) {
    return false;
  }
  const int32_t length = BigEndianWord(bytes.data() + 18);
  if (length <= 0 || length > kMaxBackupLength || length % kBlock != 0 ||
      bytes.size() != kHeadLength + static_cast<size_t>(length) + kCrcLength) {
    return false;
  }
  const size_t crcAt = bytes.size() - kCrcLength;
  if (BigEndianWord(bytes.data() + crcAt) != Crc16(bytes.data(), crcAt)) return false;
  copy->open = bytes[5] == kOpen;
  copy->mcu = bytes[6];
  copy->card = BigEndianWord(bytes.data() + 8);
  copy->serial = BigEndianLong(bytes.data() + 10);
  copy->first = BigEndianLong(bytes.data() + 14);
  copy->length = length;
  std::fill(copy->bytes, copy->bytes + kMaxBackupLength, kErased);
  std::copy(bytes.begin() + kHeadLength, bytes.begin() + static_cast<std::ptrdiff_t>(crcAt),
            copy->bytes);
  return true;
}

bool SaveBackupCopy(const std::string& folder, const BackupCopy& copy, std::string* failure) {
  if (platform::GetPathKind(folder) == platform::PathKind::kMissing) {
    platform::MakeFolder(folder);
  }
  const std::string name = BackupCopyFile(folder, copy.card, copy.serial);
  const std::vector<uint8_t> bytes = EncodeBackupCopy(copy);
  return platform::ReplaceFileWith(name, name + ".new", bytes.data(), bytes.size(), failure);
}

CopyRead LoadBackupCopy(const std::string& folder, const Unit& unit, uint32_t serial,
                        BackupCopy* copy) {
  const std::string name = BackupCopyFile(folder, unit.CardNumber, serial);
  if (platform::GetPathKind(name) == platform::PathKind::kMissing) return CopyRead::kMissing;
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(name, &bytes) || !ParseBackupCopy(bytes, copy) ||
      !CopyFits(*copy, unit, serial)) {
    return CopyRead::kUnfit;
  }
  return CopyRead::kGood;
}

bool AreaErased(const uint8_t* area, int32_t length) {
  return std::all_of(area, area + length, [](uint8_t b) { return b == kErased; });
}

bool AreaNeedsRestore(const uint8_t* area, const uint8_t* copy, int32_t length) {
  bool lost = false;
  for (int32_t at = 0; at + kBlock <= length; at += kBlock) {
    const bool same = std::equal(area + at, area + at + kBlock, copy + at);
    if (same) continue;
    if (!BlockErased(area + at)) return false;  // the unit holds other fields
    lost = true;
  }
  return lost;
}

uint32_t SerialFromCopies(const std::string& folder, const Unit& unit, const uint8_t* area,
                          int32_t length) {
  std::vector<platform::DirEntry> entries;
  const std::string pattern =
      kFilePrefix + std::to_string(unit.CardNumber) + "_*" + kFileSuffix;
  if (!platform::ListFolder(folder, pattern, &entries)) return 0;
  const bool erased = AreaErased(area, length);
  uint32_t found = 0;
  int fits = 0;
  for (const platform::DirEntry& entry : entries) {
    if (entry.directory) continue;
    std::vector<uint8_t> bytes;
    BackupCopy copy;
    if (!ReadFileBytes(Join(folder, entry.name), &bytes) ||
        !ParseBackupCopy(bytes, &copy) || copy.serial == 0 ||
        entry.name != kFilePrefix + std::to_string(copy.card) + "_" +
                          std::to_string(copy.serial) + kFileSuffix ||
        !CopyFits(copy, unit, copy.serial)) {
      continue;
    }
    const bool matches = erased ? copy.open && !AreaErased(copy.bytes, copy.length)
                                : std::equal(area, area + length, copy.bytes) ||
                                      (copy.open && AreaNeedsRestore(area, copy.bytes, length));
    if (matches && copy.serial != found) {
      found = copy.serial;
      ++fits;
    }
  }
  return fits == 1 ? found : 0;
}

KeptFields KeepBackupFields(const std::string& folder, const Unit& unit, bool bootLoaderWrite) {
  KeptFields kept;
  kept.folder = folder;
  kept.serial = unit.SerialNumber;
  if (!unit.PreserveBackupFields) return kept;
  const BackupArea area = FindBackupArea(unit);
  const uint8_t* fields = BackupBuffer();
  if (kept.serial == 0) {
    kept.serial = SerialFromCopies(folder, unit, fields, area.length);
    if (kept.serial != 0) {
      SerialLine("-- serial number ", kept.serial, " taken from the unit's backup copy");
    }
  }
  if (kept.serial == 0) {
    TraceLine("-- no backup copy kept: the unit's serial number is not known");
    return kept;
  }
  const std::string name = BackupCopyFile(folder, unit.CardNumber, kept.serial);
  const CopyRead read = LoadBackupCopy(folder, unit, kept.serial, &kept.copy);
  if (read == CopyRead::kGood && AreaNeedsRestore(fields, kept.copy.bytes, area.length)) {
    kept.restore = true;
    kept.saved = true;
    LoadBackupBuffer(kept.copy.bytes, area.length);
    // Open again until this run's boot loader write has put the fields back.
    std::string failure;
    if (!kept.copy.open) {
      kept.copy.open = true;
      if (!SaveBackupCopy(kept.folder, kept.copy, &failure)) {
        TraceLine(("-- backup copy not marked open: " + failure).c_str());
      }
    }
    Console("Restoring backup fields of unit " + std::to_string(kept.serial) + " from " + name);
    return kept;
  }
  if (read == CopyRead::kUnfit) {
    Console("-- backup copy not used (damaged, or not this unit's): " + name);
    // Kept as it is while the unit's area is erased: it may be all that is left.
    if (AreaErased(fields, area.length)) return kept;
  }
  if (AreaErased(fields, area.length)) {
    TraceLine("-- backup area is erased: no backup copy kept");
    return kept;
  }
  kept.copy.card = unit.CardNumber;
  kept.copy.serial = kept.serial;
  kept.copy.mcu = unit.McuType;
  kept.copy.first = area.first;
  kept.copy.length = area.length;
  kept.copy.open = bootLoaderWrite;
  std::copy(fields, fields + area.length, kept.copy.bytes);
  std::string failure;
  if (SaveBackupCopy(kept.folder, kept.copy, &failure)) {
    kept.saved = true;
    SerialLine("-- backup fields of unit ", kept.serial, " saved to " + name);
    return kept;
  }
  // Without a copy on the computer the boot sector is not touched.
  if (bootLoaderWrite) {
    platform::SetLastErrorText(failure);
    FatalError(String(std::string_view("Unable to save the backup fields to " + name)));
  }
  TraceLine(("-- backup copy not saved: " + failure).c_str());
  return kept;
}

void CloseBackupCopy(KeptFields& kept) {
  if (!kept.saved || !kept.copy.open) return;
  kept.copy.open = false;
  std::string failure;
  if (!SaveBackupCopy(kept.folder, kept.copy, &failure)) {
    TraceLine(("-- backup copy not marked finished: " + failure).c_str());
  }
}

}  // namespace firmcaster
