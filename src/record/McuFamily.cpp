#include "record/McuFamily.h"

namespace firmcaster {

namespace {

constexpr uint8_t kGen2 = 1 << 2;
constexpr uint8_t kGen3 = 1 << 3;
constexpr uint8_t kGen4 = 1 << 4;

// One row per MCU; a field left out has the value most MCUs have (McuFamily.h).
constexpr McuFamily kFamilies[] = {
    {.code = kMcuH8S2148,
     .name = "H8S2148",
     .core = McuCore::kH8s,
     .flashBase = 0x00000000,
     .flashSize = 0x00020000,
     .ramBase = 0x00FFE080,
     .ramSize = 0x00000F80,
     .refusal = McuRefusal::kTypeOneCpu},
    // The H8S2145 is the odd one: its own block requests, a programmer without setup
    // requests that stays on the boot loader's line, 2 blocks in flight, and 115200 Bd at
    // most.
    {.code = kMcuH8S2145,
     .name = "H8S2145",
     .core = McuCore::kH8s,
     .flashBase = 0x00000000,
     .flashSize = 0x00020000,
     .ramBase = 0x00FFE080,
     .ramSize = 0x00000F80,
     .backupFirst = 0x00000200,
     .backupLength = 128,
     .programmerGenerations = kGen2 | kGen3,
     .smallDownloadWindow = true,
     .mcuWindow = 2,
     .stringsWindow = 2,
     .maxLineRate = 115200,
     .h8BlockRequests = true,
     .bufferSizeRequest = false,
     .programmerKeepsLine = true,
     .stringsInEeprom = true,
     .plainReport = true,
     .refusal = McuRefusal::kOlderFirmcaster},
    {.code = kMcuLpc2478,
     .name = "LPC2478",
     .core = McuCore::kArm,
     .flashBase = 0x00000000,
     .flashSize = 0x0007E000,
     .ramBase = 0x40000000,
     .ramSize = 0x00010000,
     .backupFirst = 0x00000300,
     .backupLength = 256,
     .bootBlockSize = 256,
     .programmerGenerations = kGen3 | kGen4,
     .testerProgrammer = true,
     .erasesByRange = true,
     .updateFiles = true,
     .firstDisplay = true},
    {.code = kMcuLpc4078,
     .name = "LPC4078",
     .flashBase = 0x00000000,
     .flashSize = 0x00080000,
     .ramBase = 0x10000000,
     .ramSize = 0x00010000,
     .backupFirst = 0x00000300,
     .backupLength = 256,
     .bootBlockSize = 256,
     .programmerGenerations = kGen3 | kGen4,
     .testerProgrammer = true,
     .erasesByRange = true,
     .updateFiles = true},
    {.code = kMcuLpc1768,
     .name = "LPC1768",
     .flashBase = 0x00000000,
     .flashSize = 0x00080000,
     .ramBase = 0x10000000,
     .ramSize = 0x00008000,
     .backupFirst = 0x00000300,
     .backupLength = 256,
     .bootBlockSize = 256,
     .programmerGenerations = kGen3 | kGen4,
     .testerProgrammer = true,
     .bootLoaderMissLocation = 1666,
     .erasesByRange = true,
     .updateFiles = true},
    {.code = kMcuLpc4337,
     .name = "LPC4337",
     .flashBase = 0x1A000000,
     .flashSize = 0x00080000,
     .ramBase = 0x10000000,
     .ramSize = 0x00008000,
     .backupFirst = 0x1A000400,
     .backupLength = 512,
     .bootBlockSize = 512,
     .programmerGenerations = kGen3 | kGen4,
     .testerProgrammer = true,
     .bootLoaderMissLocation = 1678,
     .erasesByRange = true,
     .updateFiles = true},
    {.code = kMcuLpc4357,
     .name = "LPC4357",
     .flashBase = 0x1A000000,
     .flashSize = 0x00080000,
     .ramBase = 0x10000000,
     .ramSize = 0x00008000,
     .backupFirst = 0x1A000400,
     .backupLength = 512,
     .bootBlockSize = 512,
     .programmerGenerations = kGen3 | kGen4,
     .testerProgrammer = true,
     .bootLoaderMissLocation = 1689,
     .erasesByRange = true,
     .updateFiles = true},
    {.code = kMcuStm32H743Bga,
     .name = "STM32H743BGA",
     .flashBase = 0x08000000,
     .flashSize = 0x00200000,
     .ramBase = 0x24000000,
     .ramSize = 0x00080000,
     .programmerGenerations = kGen4,
     .testerProgrammer = true,
     .erasesByRange = true},
    {.code = kMcuStm32H743Qfp,
     .name = "STM32H743QFP",
     .flashBase = 0x08000000,
     .flashSize = 0x00200000,
     .ramBase = 0x24000000,
     .ramSize = 0x00080000,
     .erasesByRange = true},
};

constexpr McuFamily kRowless{};

const McuFamily* FindFamily(uint8_t mcu) {
  if (mcu == 0) return nullptr;
  for (const McuFamily& family : kFamilies) {
    if (family.code == mcu) return &family;
  }
  return nullptr;
}

}  // namespace

const McuFamily& McuFamilyOf(uint8_t mcu) {
  const McuFamily* family = FindFamily(mcu);
  return family != nullptr ? *family : kRowless;
}

bool HasMcuFamily(uint8_t mcu) { return FindFamily(mcu) != nullptr; }

bool FindBackupArea(uint8_t mcu, BackupArea* area) {
  const McuFamily& family = McuFamilyOf(mcu);
  if (family.backupLength == 0) return false;
  area->first = family.backupFirst;
  area->length = family.backupLength;
  area->last = family.backupFirst + static_cast<uint32_t>(family.backupLength) - 1;
  return true;
}

}  // namespace firmcaster
