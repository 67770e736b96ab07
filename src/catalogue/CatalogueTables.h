// The catalogue's tables: which flash programmer, boot loader and software image each kind
// of unit gets, and which files belong to each card. Entries are named by their catalogue
// key; the bytes behind a key come from the loaded catalogue (CatalogueData.h). The tables
// hold no program state, so the sample-data generator builds from the same lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace firmcaster {

// The release this catalogue carries.
constexpr int16_t kNewSoftwareVersion = 611;  // 6.11
constexpr uint8_t kNewSoftwareRelease = 4;    // r04
constexpr char kNewSoftwareVariant = 0;       // none
constexpr uint8_t kNewBootLoaderRelease = 23;

enum class EntryKind : uint8_t {
  kProgrammer,         // flash programmer (container)
  kStringsProgrammer,  // language-strings programmer (container)
  kBootLoader,         // boot loader image (container)
  kSoftware,           // unit software image (container) with its expected checksum
  kStringsFile,        // language strings file of the H8S2145 transmitters
  kLanguage,           // one language file of a card's language set
  kImage,              // a card's image file
  kFont,               // one font file
  kFieldbus,           // one fieldbus description file
};

// "programmer", "boot loader", ... for messages.
const char* EntryKindName(EntryKind kind);
// Kinds stored in the image container.
bool IsContainerKind(EntryKind kind);

// --- Flash programmers ------------------------------------------------------------------

// Which MCUs have flash programmers, for which boot loader generations, is in the MCU table
// (record/McuFamily.h).

struct ProgrammerRow {
  uint8_t mcu;
  uint8_t unitClass;          // 0 = any class
  uint8_t generation;         // BootLoaderVersion
  const char* small;          // BufferSize 128 or less
  const char* large;          // BufferSize above 128
  const char* shownForLarge;  // the name the selection line shows for the large entry
  bool largePacketLine;       // "-- using large packet flash programmer" after the large entry
};
extern const std::span<const ProgrammerRow> kProgrammerTable;

// How a unit class without a row ends the run, by MCU (and for the LPC1768 by generation
// and programmer size): the message, followed by the location number when there is one.
struct ProgrammerMissRow {
  uint8_t mcu;
  uint8_t generation;  // 0 = any
  int8_t large;        // -1 = either size, 0 = small, 1 = large
  const char* message;
  int location;  // -1 = none
};
extern const std::span<const ProgrammerMissRow> kProgrammerMisses;

// Language-strings programmers of the H8S2145 transmitters.
struct StringsProgrammerRow {
  uint8_t mcu;
  uint8_t generation;
  const char* key;
  const char* shownAs;
};
extern const std::span<const StringsProgrammerRow> kStringsProgrammerTable;

// --- Boot loaders -----------------------------------------------------------------------

// The flash block a boot loader write starts with, and the location number of a class
// without a row, are the MCU's (record/McuFamily.h).

struct BootLoaderRow {
  uint8_t mcu;
  uint8_t unitClass;  // 0 = any class
  const char* key;
};
extern const std::span<const BootLoaderRow> kBootLoaderTable;

// --- Software ---------------------------------------------------------------------------

struct SoftwareRow {
  uint8_t unitClass;
  uint8_t mcu;
  int8_t eeprom128k;  // -1 = any unit, 1 = units with the 128 KB EEPROM, 0 = all others
  const char* key;
};
extern const std::span<const SoftwareRow> kSoftwareTable;

// Location numbers of a checksum comparison without a software row, by unit class.
struct SoftwareMissRow {
  uint8_t unitClass;  // 0 = any other class
  int location;
};
extern const std::span<const SoftwareMissRow> kSoftwareMisses;

// --- Files ------------------------------------------------------------------------------

constexpr uint8_t kUnitFileDrive = 1;        // language, image, font and fieldbus files
constexpr uint8_t kResourceFileDrive = 177;  // the packed resource file of card 653
constexpr uint16_t kResourceFileNumber = 0;

struct FileRow {
  const char* key;
  uint16_t fileNumber;
};

struct CardFilesRow {
  uint16_t card;
  uint8_t mcu;  // 0 = any MCU
  std::span<const FileRow> language;
  const FileRow* image;  // null = none
  std::span<const FileRow> fonts;
  std::span<const FileRow> fieldbus;
  bool packed;  // image and fonts go into the packed resource file
};
extern const std::span<const CardFilesRow> kCardFilesTable;

// The strings file written into the EEPROM of the H8S2145 transmitters.
extern const char* const kStringsFileKey;

// --- Every entry ------------------------------------------------------------------------

struct EntryDef {
  const char* key;
  EntryKind kind;
};
// Every key the tables name, once each, in table order: programmers, strings programmers,
// boot loaders, software, the strings file, then the files by card.
std::vector<EntryDef> AllCatalogueEntries();

}  // namespace firmcaster
