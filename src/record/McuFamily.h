// What the program knows of each microcontroller family of the units, in one table
// (McuFamily.cpp): its name, where flash, RAM and the backup area lie, the flash block of its
// boot loader, which flash programmers and windows its transfers use, which requests its
// boot loader and programmer answer and what the line allows. Every layer asks the questions
// below instead of comparing MCU codes, so a new MCU is one row of the table and its images
// in the catalogue. An MCU code without a row (0 = not reported yet, or a code the program
// does not know) gets the answers of the row-less family: no name, no backup area, no
// programmer, and the requests and windows most units have.
#pragma once

#include <cstdint>

namespace firmcaster {

// Microcontrollers (Unit::McuType), by the code the units report.
constexpr uint8_t kMcuH8S2148 = 1;
constexpr uint8_t kMcuH8S2145 = 2;
constexpr uint8_t kMcuLpc2478 = 3;
constexpr uint8_t kMcuLpc4078 = 4;
constexpr uint8_t kMcuLpc1768 = 5;
constexpr uint8_t kMcuLpc4337 = 6;
constexpr uint8_t kMcuLpc4357 = 7;
constexpr uint8_t kMcuStm32H743Bga = 8;
constexpr uint8_t kMcuStm32H743Qfp = 9;

// The instruction set of the MCU's code (the sample catalogue writes code of its shape).
enum class McuCore : uint8_t { kThumb, kArm, kH8s };

// Why the program refuses to update a unit with this MCU at all.
enum class McuRefusal : uint8_t {
  kNone,
  kOlderFirmcaster,  // only the older program updates the software of these old H8 units
  kTypeOneCpu,       // a TYPE 1 CPU: its software cannot be upgraded
};

struct McuFamily {
  uint8_t code = 0;
  const char* name = "";
  McuCore core = McuCore::kThumb;

  // Memory: flash (bank A on the LPC43xx), the RAM the flash programmer is downloaded into,
  // and the backup area of the boot sector that the boot loader images leave out of their
  // records (length 0 = none).
  uint32_t flashBase = 0;
  uint32_t flashSize = 0;
  uint32_t ramBase = 0;
  uint32_t ramSize = 0;
  uint32_t backupFirst = 0;
  int32_t backupLength = 0;
  // The flash block that holds the backup area, whose write arms the restore of the backup
  // fields during a boot loader write; 0 = 128 bytes, the programmer's default.
  uint16_t bootBlockSize = 0;

  // Flash programmers: bit n set = boot loader version n has one; 0 = the MCU gets none from
  // the catalogue. Pre-production and card-tester units of a testerProgrammer MCU keep a
  // programmer of their own.
  uint8_t programmerGenerations = 0;
  bool testerProgrammer = false;
  // The location number a unit class without a boot loader row ends the run with; -1 = the
  // MCU has boot loader rows for every class it comes in (or none at all).
  int bootLoaderMissLocation = -1;

  // Transfers: a programmer download one block at a time, and the blocks in flight of the
  // duplex MCU and strings windows.
  bool smallDownloadWindow = false;
  uint8_t mcuWindow = 8;
  uint8_t stringsWindow = 8;
  // The fastest line rate the unit takes; 0 = the rate tables' own limits.
  int32_t maxLineRate = 0;

  // Requests.
  bool h8BlockRequests = false;   // MCU blocks go in the H8 block requests
  bool bufferSizeRequest = true;  // the boot loader answers GetBufferSize
  // The programmer talks at the boot loader's line settings and has no version or configure
  // requests (the others start at the programmer rate and answer both).
  bool programmerKeepsLine = false;
  bool erasesByRange = false;  // the programmer erases flash ranges and file systems
  bool updateFiles = false;    // the software takes update files

  // What units of this MCU are and how they show.
  bool stringsInEeprom = false;  // its transmitters keep their language strings in EEPROM
  bool firstDisplay = false;     // the first DA1 displays: old software, old file system
  bool plainReport = false;      // the report gives card, circuit and version as bare numbers
  McuRefusal refusal = McuRefusal::kNone;
};

// The row of an MCU code; the row-less family's answers for a code without one.
const McuFamily& McuFamilyOf(uint8_t mcu);
// Whether the table has a row for the code.
bool HasMcuFamily(uint8_t mcu);

// The MCU's name ("LPC4357"); empty for a code without a row.
inline const char* McuFamilyName(uint8_t mcu) { return McuFamilyOf(mcu).name; }

struct BackupArea {
  uint32_t first = 0;
  uint32_t last = 0;
  int32_t length = 0;
};
// The MCU's backup area: 128 bytes at 0x200 on the H8S2145, 256 bytes at 0x300 on the
// LPC2478, LPC4078 and LPC1768, 512 bytes at 0x1A000400 on the LPC4337 and LPC4357. False for
// the MCUs that have none.
bool FindBackupArea(uint8_t mcu, BackupArea* area);

// --- Questions ---------------------------------------------------------------------------
inline bool ErasesByRange(uint8_t mcu) { return McuFamilyOf(mcu).erasesByRange; }
inline bool TakesUpdateFiles(uint8_t mcu) { return McuFamilyOf(mcu).updateFiles; }
inline bool SendsH8BlockRequests(uint8_t mcu) { return McuFamilyOf(mcu).h8BlockRequests; }
inline bool AnswersProgrammerSetup(uint8_t mcu) { return !McuFamilyOf(mcu).programmerKeepsLine; }
inline bool AnswersBufferSize(uint8_t mcu) { return McuFamilyOf(mcu).bufferSizeRequest; }
inline bool ProgrammerKeepsLine(uint8_t mcu) { return McuFamilyOf(mcu).programmerKeepsLine; }
inline bool DownloadsOneBlockAtATime(uint8_t mcu) { return McuFamilyOf(mcu).smallDownloadWindow; }
inline int McuWindowBlocks(uint8_t mcu) { return McuFamilyOf(mcu).mcuWindow; }
inline int StringsWindowBlocks(uint8_t mcu) { return McuFamilyOf(mcu).stringsWindow; }
// The rate cut to what the MCU takes.
inline int32_t LimitLineRate(uint8_t mcu, int32_t rate) {
  const int32_t limit = McuFamilyOf(mcu).maxLineRate;
  return limit != 0 && rate > limit ? limit : rate;
}
inline bool HasLineRateLimit(uint8_t mcu) { return McuFamilyOf(mcu).maxLineRate != 0; }
inline bool KeepsStringsInEeprom(uint8_t mcu) { return McuFamilyOf(mcu).stringsInEeprom; }
inline bool IsFirstDisplayMcu(uint8_t mcu) { return McuFamilyOf(mcu).firstDisplay; }
inline bool ReportsPlainNumbers(uint8_t mcu) { return McuFamilyOf(mcu).plainReport; }
inline McuRefusal McuRefusalOf(uint8_t mcu) { return McuFamilyOf(mcu).refusal; }

// Whether a unit reporting MCU code `mcu` is of the wanted MCU or, when otherWanted is not 0,
// of the other one.
inline bool McuIsOneOf(uint8_t mcu, uint8_t wanted, uint8_t otherWanted = 0) {
  return mcu == wanted || (otherWanted != 0 && mcu == otherWanted);
}
// Whether the unit has reported its MCU (0 = not yet).
inline bool McuReported(uint8_t mcu) { return mcu != 0; }

}  // namespace firmcaster
