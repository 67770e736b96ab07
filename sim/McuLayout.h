// Where flash, RAM and the backup area lie in each MCU type the virtual unit simulates (also
// read by the stand-in boot tool, which places its programmers in the unit's RAM).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Where flash, RAM and the backup area lie in one MCU type, and how its flash is cut into
// sectors (runs of equal sectors from the flash base up).
struct McuLayout {
  struct SectorRun {
    uint32_t count;
    uint32_t size;
  };
  uint8_t mcu = 0;
  uint32_t flashBase = 0;
  uint32_t flashSize = 0;
  uint32_t ramBase = 0;
  uint32_t ramSize = 0;
  uint32_t backupFirst = 0;  // backup area; length 0 = none
  uint32_t backupLength = 0;
  std::vector<SectorRun> sectors;
};

// The layout of an MCU type, null for a type the simulator has no flash for.
const McuLayout* FindMcuLayout(uint8_t mcuType);

}  // namespace sim
