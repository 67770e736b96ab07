#include "catalogue/Selection.h"

#include <string>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/CatalogueTables.h"
#include "record/McuFamily.h"
#include "shell/FatalExit.h"

namespace firmcaster {

namespace {

constexpr uint8_t kPreProductionBootLoader = 0x80;  // BootFlags bit 7
constexpr uint8_t kCardTesterSoftware = 0x80;       // UnitFlags bit 7

// Class 0 in a row fits every unit. The reverse does not hold: a unit of class 0 fits only such
// rows.
bool ClassMatches(uint8_t rowClass, uint8_t unitClass) {
  return rowClass == 0 || rowClass == unitClass;
}

[[noreturn]] void UnsupportedUnit(const char* message, int location) {
  std::string text = message;
  // A negative location means the message is complete as it stands. Otherwise the number is
  // appended: "Unsupported unit L" with 1666 gives "Unsupported unit L1666".
  if (location >= 0) text += std::to_string(location);
  FatalError(String(text));
}

// Picks the message for a unit without a programmer. Generation 0 and a negative large in a row
// mean "any", and the first fitting row ends the run, so narrower rows must stand before wider
// ones.
[[noreturn]] void ProgrammerMiss(const Unit& unit, bool large) {
  for (const ProgrammerMissRow& row : kProgrammerMisses) {
    if (row.mcu != unit.McuType) continue;
    if (row.generation != 0 && row.generation != unit.BootLoaderVersion) continue;
    if (row.large >= 0 && (row.large == 1) != large) continue;
    UnsupportedUnit(row.message, row.location);
  }
  FatalError("Cannot find a flash programmer for unit");
}

void Selected(const char* what, const char* name) {
  TextSink debug = DebugSink();
  WriteText(debug, what);
  WriteText(debug, name);
  WriteText(debug, "\r\n");
}

const SoftwareRow* FindSoftwareRow(const Unit& unit, bool eeprom128k) {
  for (const SoftwareRow& row : kSoftwareTable) {
    if (row.unitClass != unit.UnitClass || row.mcu != unit.McuType) continue;
    // A negative eeprom128k in the row means that the build does not depend on it; 0 and 1 must
    // equal the argument. The class above is compared exactly, without the wildcard of
    // ClassMatches.
    if (row.eeprom128k >= 0 && (row.eeprom128k == 1) != eeprom128k) continue;
    return &row;
  }
  return nullptr;
}

Image ImageOf(const CatalogueEntry& entry) { return Image{entry.data, entry.length}; }

}  // namespace

ProgrammerImages SelectFlashProgrammer(const Unit& unit, bool updateFiles, Image fromBootTool) {
  ProgrammerImages chosen;
  const McuFamily& mcu = McuFamilyOf(unit.McuType);
  if (mcu.programmerGenerations != 0) {
    const uint8_t generation = unit.BootLoaderVersion;
    if (generation > 7 || (mcu.programmerGenerations & (1u << generation)) == 0) {
      FatalError("Firmcaster cannot update this unit: unsupported boot loader version");
    }
    const bool tester =
        mcu.testerProgrammer && ((unit.BootFlags & kPreProductionBootLoader) != 0 ||
                                 ((unit.UnitFlags & kCardTesterSoftware) != 0 && updateFiles));
    if (tester) {
      // The boot tool supplies the programmer for these units.
      WriteText(DebugSink(), "-- needs flash programmer for TESTER\r\n");
      chosen.programmer = fromBootTool;
    } else {
      const bool large = unit.BufferSize > 128;
      const ProgrammerRow* found = nullptr;
      for (const ProgrammerRow& row : kProgrammerTable) {
        if (row.mcu == unit.McuType && row.generation == generation &&
            ClassMatches(row.unitClass, unit.UnitClass)) {
          found = &row;
          break;
        }
      }
      if (found == nullptr) ProgrammerMiss(unit, large);
      chosen.programmer = ImageOf(CatalogueEntryFor(large ? found->large : found->small));
      Selected("-- selected flash programmer for ", large ? found->shownForLarge : found->small);
      if (large && found->largePacketLine) {
        WriteText(DebugSink(), "-- using large packet flash programmer\r\n");
      }
      if (KeepsStringsInEeprom(unit.McuType) && unit.UnitClass == kClassTransmitter) {
        for (const StringsProgrammerRow& row : kStringsProgrammerTable) {
          if (row.mcu != unit.McuType || row.generation != generation) continue;
          chosen.stringsProgrammer = ImageOf(CatalogueEntryFor(row.key));
          Selected("-- selected language strings programmer for ", row.shownAs);
        }
      }
    }
  }
  if (chosen.programmer.data == nullptr) FatalError("Cannot find a flash programmer for unit");
  return chosen;
}

std::optional<BootLoaderChoice> SelectBootLoaderImage(const Unit& unit) {
  bool mcuHasRows = false;
  for (const BootLoaderRow& row : kBootLoaderTable) {
    if (row.mcu != unit.McuType) continue;
    mcuHasRows = true;
    if (!ClassMatches(row.unitClass, unit.UnitClass)) continue;
    BootLoaderChoice choice;
    choice.image = ImageOf(CatalogueEntryFor(row.key));
    choice.flashBlockSize = McuFamilyOf(unit.McuType).bootBlockSize;
    // Test software and pre-production boot loaders keep no backup fields worth saving.
    choice.preserveBackupFields = (unit.BootFlags & kPreProductionBootLoader) == 0 &&
                                  (unit.UnitFlags & kCardTesterSoftware) == 0;
    return choice;
  }
  if (!mcuHasRows) return std::nullopt;
  const int location = McuFamilyOf(unit.McuType).bootLoaderMissLocation;
  if (location >= 0) UnsupportedUnit("Unsupported unit L", location);
  return std::nullopt;
}

Image SelectSoftwareImage(const Unit& unit, bool eeprom128k) {
  const SoftwareRow* row = FindSoftwareRow(unit, eeprom128k);
  if (row == nullptr) return {};
  return ImageOf(CatalogueEntryFor(row->key));
}

bool CompareSoftwareChecksum(const Unit& unit, bool eeprom128k) {
  const SoftwareRow* row = FindSoftwareRow(unit, eeprom128k);
  if (row == nullptr) {
    // The first fitting row ends the run, so a class 0 row has to come after those for single
    // classes.
    for (const SoftwareMissRow& miss : kSoftwareMisses) {
      if (miss.unitClass == unit.UnitClass || miss.unitClass == 0) {
        UnsupportedUnit("Unsupported unit L", miss.location);
      }
    }
    FatalError("No new software can be found for this unit");
  }
  const CatalogueEntry& entry = CatalogueEntryFor(row->key);
  TextSink debug = DebugSink();
  WriteText(debug, "New software checksum=");
  WriteHex(debug, entry.expectedChecksum, 8);
  WriteText(debug, " CRC=");
  WriteHex(debug, entry.expectedCheckWord, 4);
  WriteText(debug, "\r\n");
  WriteText(debug, "Current software checksum=");
  WriteHex(debug, unit.Checksum, 8);
  WriteText(debug, " CRC=");
  WriteHex(debug, unit.CheckWord, 4);
  WriteText(debug, "\r\n");
  // Either value alone is enough to call the software different.
  const bool different =
      unit.Checksum != entry.expectedChecksum || unit.CheckWord != entry.expectedCheckWord;
  WriteText(debug, different ? "Current software is different than the new software\r\n"
                             : "Current software is the same as the new software\r\n");
  return different;
}

}  // namespace firmcaster
