#include "record/McuFamily.h"

#include <gtest/gtest.h>

#include "record/UnitRecord.h"

namespace firmcaster {

namespace {

TEST(McuFamilyTest, BackupAreas) {
  struct Case {
    uint8_t mcu;
    bool has;
    uint32_t first, last;
    int32_t length;
  } cases[] = {
      {kMcuH8S2145, true, 0x200, 0x27F, 128},
      {kMcuLpc2478, true, 0x300, 0x3FF, 256},
      {kMcuLpc4078, true, 0x300, 0x3FF, 256},
      {kMcuLpc1768, true, 0x300, 0x3FF, 256},
      {kMcuLpc4337, true, 0x1A000400, 0x1A0005FF, 512},
      {kMcuLpc4357, true, 0x1A000400, 0x1A0005FF, 512},
      {kMcuH8S2148, false, 0, 0, 0},
      {kMcuStm32H743Bga, false, 0, 0, 0},
      {kMcuStm32H743Qfp, false, 0, 0, 0},
      {0, false, 0, 0, 0},
      {15, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    BackupArea area;
    ASSERT_EQ(FindBackupArea(c.mcu, &area), c.has) << int(c.mcu);
    if (!c.has) continue;
    EXPECT_EQ(area.first, c.first) << int(c.mcu);
    EXPECT_EQ(area.last, c.last) << int(c.mcu);
    EXPECT_EQ(area.length, c.length) << int(c.mcu);
  }
}

TEST(McuFamilyTest, BackupAreaLiesInTheFirst16KiBOfFlash) {
  for (uint8_t mcu = 1; mcu <= 9; ++mcu) {
    ASSERT_TRUE(HasMcuFamily(mcu)) << int(mcu);
    const McuFamily* map = &McuFamilyOf(mcu);
    if (map->backupLength == 0) continue;
    EXPECT_GE(map->backupFirst, map->flashBase) << int(mcu);
    EXPECT_LE(map->backupFirst + static_cast<uint32_t>(map->backupLength), map->flashBase + 0x4000)
        << int(mcu);
  }
}

}  // namespace

}  // namespace firmcaster
