// MCU flash programming through the running flash programmer: the range erase, the image
// records written in order (cut into buffer-sized pieces in duplex mode), the restore of the
// backup fields in the middle of a boot loader write, and the erase of the file system.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "record/UnitRecord.h"

namespace firmcaster {

// The backup area of the unit's boot sector (record/McuFamily.h): raw bytes that a boot
// loader write would erase and that the boot loader images leave out of their records. The
// area for the unit's MCU type; a type without one ends the run.
BackupArea FindBackupArea(const Unit& unit);

// The restore step a boot loader write calls once its records have passed the backup area.
using RestoreStep = bool (*)(const Unit& unit);

// An image for the MCU flash.
struct McuImage {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
// Whether every record of the images, written one after the other, can reach the running
// programmer: whole, or in BufferSize pieces while duplex comms carry them. An image
// without data has no records.
bool McuImagesFit(const Unit& unit, std::initializer_list<McuImage> images);
// The refusal of images that cannot reach the programmer, before anything is erased.
inline constexpr char kMcuRecordsTooLarge[] =
    "Unable to program unit: internal error (buffer size is too small)";

// Writes a boot loader or software image into the MCU flash. True when every record was
// written; false when an erase, a write or the restore failed. An image with a record the
// programmer cannot take ends the run before anything is erased. A boot loader image with a
// restore step opens the boot sector window (ProgrammingLink.h), which the ResetProgrammer
// that follows closes.
bool ProgramMcuFlash(const Unit& unit, const uint8_t* image, uint32_t imageLength,
                     RestoreStep restoreBackup);

// Erases the flash from first to last (true at once on MCU types without the request).
bool EraseRange(const Unit& unit, uint32_t first, uint32_t last);
// Erases the unit's file system on the drive; the result byte is only shown.
bool EraseFileSystem(const Unit& unit, uint8_t drive);

}  // namespace firmcaster
