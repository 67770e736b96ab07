#include "McuLayout.h"

namespace sim {

namespace {

// The parts' flash layouts: flash bank, the RAM the flash programmer runs in, the backup
// area inside the boot sector, and the sector sizes from the bank's start.
const McuLayout kLayouts[] = {
    // H8S2148 and H8S2145: 128 KiB in erase blocks of 1, 1, 1, 1, 28, 16, 8, 8, 32, 32 KiB.
    {1, 0x00000000, 0x00020000, 0x00FFE080, 0x00000F80, 0, 0,
     {{4, 0x400}, {1, 0x7000}, {1, 0x4000}, {2, 0x2000}, {2, 0x8000}}},
    {2, 0x00000000, 0x00020000, 0x00FFE080, 0x00000F80, 0x00000200, 128,
     {{4, 0x400}, {1, 0x7000}, {1, 0x4000}, {2, 0x2000}, {2, 0x8000}}},
    // LPC2478: 504 KiB, 8 sectors of 4 KiB, 14 of 32 KiB, 6 of 4 KiB.
    {3, 0x00000000, 0x0007E000, 0x40000000, 0x00010000, 0x00000300, 256,
     {{8, 0x1000}, {14, 0x8000}, {6, 0x1000}}},
    // LPC4078 and LPC1768: 512 KiB, 16 sectors of 4 KiB, 14 of 32 KiB.
    {4, 0x00000000, 0x00080000, 0x10000000, 0x00010000, 0x00000300, 256,
     {{16, 0x1000}, {14, 0x8000}}},
    {5, 0x00000000, 0x00080000, 0x10000000, 0x00008000, 0x00000300, 256,
     {{16, 0x1000}, {14, 0x8000}}},
    // LPC4337 and LPC4357, bank A: 512 KiB, 8 sectors of 8 KiB, 7 of 64 KiB.
    {6, 0x1A000000, 0x00080000, 0x10000000, 0x00008000, 0x1A000400, 512,
     {{8, 0x2000}, {7, 0x10000}}},
    {7, 0x1A000000, 0x00080000, 0x10000000, 0x00008000, 0x1A000400, 512,
     {{8, 0x2000}, {7, 0x10000}}},
    // STM32H743: 2 MiB in sectors of 128 KiB.
    {8, 0x08000000, 0x00200000, 0x24000000, 0x00080000, 0, 0, {{16, 0x20000}}},
    {9, 0x08000000, 0x00200000, 0x24000000, 0x00080000, 0, 0, {{16, 0x20000}}},
};

}  // namespace

const McuLayout* FindMcuLayout(uint8_t mcuType) {
  for (const McuLayout& layout : kLayouts) {
    if (layout.mcu == mcuType) return &layout;
  }
  return nullptr;
}


}  // namespace sim
