// Where flash, RAM and the backup area lie in each microcontroller of the units. The boot
// loader images leave the backup area out of their records so that the backup fields
// written back during a boot loader update survive it; flash programmers run from RAM.
#pragma once

#include <cstdint>

struct McuMemoryMap {
  uint8_t mcu = 0;         // McuType code
  uint32_t flashBase = 0;  // first flash address (bank A on the LPC43xx)
  uint32_t flashSize = 0;
  uint32_t ramBase = 0;  // the RAM the flash programmer is downloaded into
  uint32_t ramSize = 0;
  uint32_t backupFirst = 0;  // backup area; length 0 = the MCU has none
  uint32_t backupLength = 0;
};

// The map of an MCU type; null for codes that name no MCU.
const McuMemoryMap* FindMemoryMap(uint8_t mcuType);

struct BackupArea {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t length = 0;
};

// The backup area of an MCU type: 128 bytes at 0x200 on the H8S2145, 256 bytes at 0x300 on
// the LPC2478, LPC4078 and LPC1768, 512 bytes at 0x1A000400 on the LPC4337 and LPC4357.
// False for the MCUs that have none.
bool FindBackupArea(uint8_t mcuType, BackupArea* area);
