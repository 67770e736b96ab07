// Copies of units' backup fields kept on the computer, one file per unit in "UnitBackups"
// beside "LogFiles": written whole before a boot sector is touched, so that fields a boot
// loader write erased and could not put back (a power cut, a pulled adapter) are written
// back by the next run. A copy is replaced by the next copy of the same unit and never
// removed by the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/UnitRecord.h"

namespace firmcaster {

// The largest backup area of any MCU type.
constexpr int32_t kMaxBackupLength = 512;

// One unit's saved backup area. open: the copy was saved for a boot loader write that has
// not been seen to finish; such a unit may be found later in its boot loader, which does
// not report its serial number.
struct BackupCopy {
  uint16_t card = 0;
  uint32_t serial = 0;
  uint8_t mcu = 0;
  uint32_t first = 0;
  int32_t length = 0;
  bool open = false;
  uint8_t bytes[kMaxBackupLength] = {};
};

// The folder of the copies (the program's data folder + "UnitBackups"), and the file of one
// unit in a folder: "BackupFields_<card>_<serial>.bin".
std::string UnitBackupsFolder();
std::string BackupCopyFile(const std::string& folder, uint16_t card, uint32_t serial);

// The file's bytes and back. ParseBackupCopy is false for anything that is not a whole,
// undamaged copy.
std::vector<uint8_t> EncodeBackupCopy(const BackupCopy& copy);
bool ParseBackupCopy(const std::vector<uint8_t>& bytes, BackupCopy* copy);

// Writes the copy under its unit's name in the folder (made when missing): a new temporary file, written and closed, then
// renamed over the name (a link under either name is replaced, never written through).
// False with the system's reason in *failure.
bool SaveBackupCopy(const std::string& folder, const BackupCopy& copy, std::string* failure);

enum class CopyRead { kMissing, kGood, kUnfit };
// Reads the copy of the unit with this serial number. kUnfit when the file is damaged or
// is not the copy of this card, serial number, MCU type and area.
CopyRead LoadBackupCopy(const std::string& folder, const Unit& unit, uint32_t serial,
                        BackupCopy* copy);

// What an area read from the unit needs from its copy: every 128-byte block equal to the
// copy's or erased (0xFF), and at least one erased block where the copy holds fields.
bool AreaNeedsRestore(const uint8_t* area, const uint8_t* copy, int32_t length);
bool AreaErased(const uint8_t* area, int32_t length);

// The serial number of a unit that reports none (found in its boot loader), from the copies
// of its card and MCU type: the one copy whose bytes the unit's area holds, or, when the
// area is erased, the one copy left open. 0 when no copy, or more than one, fits.
uint32_t SerialFromCopies(const std::string& folder, const Unit& unit, const uint8_t* area,
                          int32_t length);

// The backup fields around one direct update, after the area was read into the backup
// buffer.
struct KeptFields {
  std::string folder;
  uint32_t serial = 0;        // the unit's serial number (0: not known)
  bool restore = false;       // the buffer holds the saved copy, to be written back
  bool saved = false;         // a copy of this unit is on the computer
  BackupCopy copy;
};
// Saves the unit's area as its copy (open when a boot loader write follows) or, when the
// area was erased where the copy holds fields, puts the copy into the backup buffer and
// says so. The run ends when the copy cannot be saved before a boot loader write.
KeptFields KeepBackupFields(const std::string& folder, const Unit& unit, bool bootLoaderWrite);
// After the boot loader write: the copy is marked finished.
void CloseBackupCopy(KeptFields& kept);

}  // namespace firmcaster
