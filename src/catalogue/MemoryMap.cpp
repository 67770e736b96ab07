/*
 * Keeps one constant table of memory layouts and answers lookups by MCU code with a linear search.
 * FindBackupArea builds on FindMemoryMap and turns a row's start and length into an inclusive
 * range. The returned pointers refer to the static table, so they stay valid and need no release.
 */
#include "catalogue/MemoryMap.h"

#include "record/UnitRecord.h"

namespace {

constexpr McuMemoryMap kMemoryMaps[] = {
    // mcu, flash base, flash size, RAM base, RAM size, backup area first address and length
    {kMcuH8S2148, 0x00000000, 0x00020000, 0x00FFE080, 0x00000F80, 0, 0},
    {kMcuH8S2145, 0x00000000, 0x00020000, 0x00FFE080, 0x00000F80, 0x00000200, 128},
    {kMcuLpc2478, 0x00000000, 0x0007E000, 0x40000000, 0x00010000, 0x00000300, 256},
    {kMcuLpc4078, 0x00000000, 0x00080000, 0x10000000, 0x00010000, 0x00000300, 256},
    {kMcuLpc1768, 0x00000000, 0x00080000, 0x10000000, 0x00008000, 0x00000300, 256},
    {kMcuLpc4337, 0x1A000000, 0x00080000, 0x10000000, 0x00008000, 0x1A000400, 512},
    {kMcuLpc4357, 0x1A000000, 0x00080000, 0x10000000, 0x00008000, 0x1A000400, 512},
    {kMcuStm32H743Bga, 0x08000000, 0x00200000, 0x24000000, 0x00080000, 0, 0},
    {kMcuStm32H743Qfp, 0x08000000, 0x00200000, 0x24000000, 0x00080000, 0, 0},
};

}  // namespace

const McuMemoryMap* FindMemoryMap(uint8_t mcuType) {
  for (const McuMemoryMap& map : kMemoryMaps) {
    if (map.mcu == mcuType) return &map;
  }
  return nullptr;
}

bool FindBackupArea(uint8_t mcuType, BackupArea* area) {
  const McuMemoryMap* map = FindMemoryMap(mcuType);
  // On false the caller's area is not written.
  if (map == nullptr || map->backupLength == 0) return false;
  area->first = map->backupFirst;
  area->length = map->backupLength;
  // The last address is inclusive: 0x200 + 128 - 1 = 0x27F.
  area->last = map->backupFirst + map->backupLength - 1;
  return true;
}
