#include "catalogue/CatalogueTables.h"

#include <cstring>

#include "record/UnitRecord.h"

namespace firmcaster {

namespace {

constexpr uint8_t kAnyClass = 0;
// The 17 rows give 32 distinct keys: the two H8S2145 rows use one key for both sizes, the other 15
// name two each. LPC1768, LPC4357 and LPC4337 have rows for certain classes only; their misses are
// in kProgrammerMissRows.
constexpr ProgrammerRow kProgrammerRows[] = {
    // mcu, class, generation, small, large, shown for large, large-packet line
    {kMcuH8S2145, kAnyClass, 2, "H8S2145 C2", "H8S2145 C2", "H8S2145 C2", false},
    {kMcuH8S2145, kAnyClass, 3, "H8S2145 C3", "H8S2145 C3", "H8S2145 C3", false},
    {kMcuLpc1768, kClassTransmitter, 3, "TA1 LPC1768 C3", "TA1 LPC1768 LARGE C3",
     "TA1 LPC1768 LARGE C3", true},
    {kMcuLpc1768, kClassTransmitter, 4, "TA1 LPC1768 C4", "TA1 LPC1768 LARGE C4",
     "TA1 LPC1768 LARGE C4", true},
    {kMcuLpc1768, kClassRemoteIo, 3, "RA1 LPC1768 C3", "RA1 LPC1768 LARGE C3",
     "RA1 LPC1768 LARGE C3", true},
    {kMcuLpc1768, kClassRemoteIo, 4, "RA1 LPC1768 C4", "RA1 LPC1768 LARGE C4",
     "RA1 LPC1768 LARGE C4", true},
    {kMcuLpc2478, kAnyClass, 3, "DA1 LPC2478 C3", "DA1 LPC2478 LARGE C3", "DA1 LPC2478 LARGE C3",
     false},
    {kMcuLpc2478, kAnyClass, 4, "DA1 LPC2478 C4", "DA1 LPC2478 LARGE C4", "DA1 LPC2478 LARGE C4",
     false},
    {kMcuLpc4078, kAnyClass, 3, "TA1 LPC4078 C3", "TA1 LPC4078 LARGE C3", "TA1 LPC4078 LARGE C3",
     false},
    {kMcuLpc4078, kAnyClass, 4, "TA1 LPC4078 C4", "TA1 LPC4078 LARGE C4", "TA1 LPC4078 LARGE C4",
     false},
    {kMcuLpc4357, kClassDisplay, 3, "DA1 LPC4357 C3", "DA1 LPC4357 LARGE C3",
     "DA1 LPC4357 LARGE C3", false},
    {kMcuLpc4357, kClassDisplay, 4, "DA1 LPC4357 C4", "DA1 LPC4357 LARGE C4",
     "DA1 LPC4357 LARGE C4", false},
    {kMcuLpc4337, kClassDisplay, 3, "DA2 LPC4337 C3", "DA2 LPC4337 LARGE C3",
     "DA2 LPC4337 LARGE C3", false},
    {kMcuLpc4337, kClassDisplay, 4, "DA2 LPC4337 C4", "DA2 LPC4337 LARGE C4",
     "DA2 LPC4337 LARGE C4", false},
    // The TA3 line names the small programmer whichever size is sent.
    {kMcuLpc4337, kClassTransmitter, 3, "TA3 LPC4337 C3", "TA3 LPC4337 LARGE C3", "TA3 LPC4337 C3",
     false},
    {kMcuLpc4337, kClassTransmitter, 4, "TA3 LPC4337 C4", "TA3 LPC4337 LARGE C4", "TA3 LPC4337 C4",
     false},
    {kMcuStm32H743Bga, kAnyClass, 4, "DBx00 STM32H743XIH C4", "DBx00 STM32H743XIH LARGE C4",
     "DBx00 STM32H743XIH LARGE C4", false},
};

// Covers the MCUs that have no kAnyClass row above. An LPC1768 unit of another class with
// generation 3 and a large programmer, for example, gives "Unsupported unit L" with location 1111;
// the LPC4357 and LPC4337 rows match any generation and size and carry no location.
constexpr ProgrammerMissRow kProgrammerMissRows[] = {
    {kMcuLpc1768, 3, 1, "Unsupported unit L", 1111},
    {kMcuLpc1768, 3, 0, "Unsupported unit L", 1124},
    {kMcuLpc1768, 4, 1, "Unsupported unit L", 1170},
    {kMcuLpc1768, 4, 0, "Unsupported unit L", 1183},
    {kMcuLpc4357, 0, -1, "Unknown unit type (MCU LPC4357)", -1},
    {kMcuLpc4337, 0, -1, "Unknown unit type (MCU LPC4337)", -1},
};

// The key must differ from the shown name: "H8S2145 C2" is already the key of a flash programmer,
// and using it again would make both share one entry.
constexpr StringsProgrammerRow kStringsProgrammerRows[] = {
    {kMcuH8S2145, 2, "H8S2145 C2 strings", "H8S2145 C2"},
    {kMcuH8S2145, 3, "H8S2145 C3 strings", "H8S2145 C3"},
};

constexpr BootLoaderRow kBootLoaderRows[] = {
    {kMcuLpc2478, kAnyClass, "LPC2478 boot loader"},
    {kMcuLpc1768, kClassTransmitter, "LPC1768 transmitter boot loader"},
    {kMcuLpc1768, kClassRemoteIo, "LPC1768 remote I/O boot loader"},
    {kMcuLpc4078, kAnyClass, "LPC4078 boot loader"},
    {kMcuLpc4337, kClassDisplay, "LPC4337 display boot loader"},
    {kMcuLpc4337, kClassTransmitter, "LPC4337 transmitter boot loader"},
    {kMcuLpc4357, kClassDisplay, "LPC4357 display boot loader"},
};

// The two TX3579 rows agree in class and MCU and are told apart by eeprom128k alone: 1 and 0
// together cover every such unit, so neither may become -1.
constexpr SoftwareRow kSoftwareRows[] = {
    {kClassDisplay, kMcuLpc2478, -1, "DA1/PA1 display software, LPC2478 build"},
    {kClassDisplay, kMcuLpc4357, -1, "DA1/PA1 display software, LPC4357 build"},
    {kClassDisplay, kMcuLpc4337, -1, "DA2/PA2 display software"},
    {kClassTransmitter, kMcuLpc1768, -1, "TA1 transmitter software, LPC1768 build"},
    {kClassTransmitter, kMcuLpc4078, -1, "TA1 transmitter software, LPC4078 build"},
    {kClassTransmitter, kMcuLpc4337, -1, "TA3 transmitter software"},
    {kClassRemoteIo, kMcuLpc1768, -1, "RA1 remote I/O unit software"},
    {kClassTransmitter, kMcuH8S2145, 1, "TX3579 transmitter software, 128 KB EEPROM"},
    {kClassTransmitter, kMcuH8S2145, 0, "TX3579 transmitter software"},
};

// The row with class 0 takes the classes not named above it and stays last, so that a search from
// the top meets the exact rows first.
constexpr SoftwareMissRow kSoftwareMissRows[] = {
    {kClassDisplay, 120},
    {kClassTransmitter, 138},
    {kClassRemoteIo, 147},
    {0, 153},
};

// Language sets: seven files each, one per display language, always in this order.
constexpr FileRow kTransmitterLanguages[] = {
    {"transmitter language 480", 480}, {"transmitter language 481", 481},
    {"transmitter language 482", 482}, {"transmitter language 483", 483},
    {"transmitter language 485", 485}, {"transmitter language 486", 486},
    {"transmitter language 490", 490},
};
// The file numbers repeat those of the other sets, but the keys must not: equal keys would merge
// files of two sets into one entry.
constexpr FileRow kTa3Languages[] = {
    {"TA3 language 480", 480}, {"TA3 language 481", 481}, {"TA3 language 482", 482},
    {"TA3 language 483", 483}, {"TA3 language 485", 485}, {"TA3 language 486", 486},
    {"TA3 language 490", 490},
};
constexpr FileRow kLpc2478DisplayLanguages[] = {
    {"LPC2478 display language 480", 480}, {"LPC2478 display language 481", 481},
    {"LPC2478 display language 482", 482}, {"LPC2478 display language 483", 483},
    {"LPC2478 display language 485", 485}, {"LPC2478 display language 486", 486},
    {"LPC2478 display language 490", 490},
};
constexpr FileRow kDisplayLanguages[] = {
    {"display language 480", 480}, {"display language 481", 481}, {"display language 482", 482},
    {"display language 483", 483}, {"display language 485", 485}, {"display language 486", 486},
    {"display language 490", 490},
};
constexpr FileRow kDa2Languages[] = {
    {"DA2 language 480", 480}, {"DA2 language 481", 481}, {"DA2 language 482", 482},
    {"DA2 language 483", 483}, {"DA2 language 485", 485}, {"DA2 language 486", 486},
    {"DA2 language 490", 490},
};

// Both images have file number 256; the separate keys keep their data apart.
constexpr FileRow kDa1Image = {"DA1 image 256", 256};
constexpr FileRow kDa2Image = {"DA2 image 256", 256};

constexpr FileRow kDa1Fonts[] = {
    {"DA1 font 448", 448}, {"DA1 font 449", 449}, {"DA1 font 450", 450}, {"DA1 font 451", 451},
    {"DA1 font 452", 452}, {"DA1 font 453", 453}, {"DA1 font 454", 454}, {"DA1 font 455", 455},
    {"DA1 font 456", 456}, {"DA1 font 457", 457}, {"DA1 font 458", 458}, {"DA1 font 459", 459},
    {"DA1 font 460", 460}, {"DA1 font 461", 461}, {"DA1 font 462", 462}, {"DA1 font 463", 463},
};
// Runs one number further than the DA1 set, to 464, which makes 17 fonts. The numbers must stay
// consecutive from 448.
constexpr FileRow kDa2Fonts[] = {
    {"DA2 font 448", 448}, {"DA2 font 449", 449}, {"DA2 font 450", 450}, {"DA2 font 451", 451},
    {"DA2 font 452", 452}, {"DA2 font 453", 453}, {"DA2 font 454", 454}, {"DA2 font 455", 455},
    {"DA2 font 456", 456}, {"DA2 font 457", 457}, {"DA2 font 458", 458}, {"DA2 font 459", 459},
    {"DA2 font 460", 460}, {"DA2 font 461", 461}, {"DA2 font 462", 462}, {"DA2 font 463", 463},
    {"DA2 font 464", 464},
};

// The device description files of the fieldbus interface the display cards can carry;
// every card 647 and 653 gets all four, whichever interface is fitted.
constexpr FileRow kFieldbusFiles[] = {
    {"fieldbus 432 EtherNet/IP EDS", 432},
    {"fieldbus 433 PROFINET GSDML", 433},
    {"fieldbus 434 PROFIBUS GSD", 434},
    {"fieldbus 435 CANopen EDS", 435},
};

// FilesForCard takes the first row that fits, so the LPC2478 row of card 647 must come before the
// row for any MCU; the other way round it would never be reached. These two rows differ only in
// MCU and language set.
constexpr CardFilesRow kCardFilesRows[] = {
    {648, 0, kTransmitterLanguages, nullptr, {}, {}, false},
    {659, 0, kTa3Languages, nullptr, {}, {}, false},
    {647, kMcuLpc2478, kLpc2478DisplayLanguages, &kDa1Image, kDa1Fonts, kFieldbusFiles, false},
    {647, 0, kDisplayLanguages, &kDa1Image, kDa1Fonts, kFieldbusFiles, false},
    {653, 0, kDa2Languages, &kDa2Image, kDa2Fonts, kFieldbusFiles, true},
};

}  // namespace

const std::span<const ProgrammerRow> kProgrammerTable = kProgrammerRows;
const std::span<const ProgrammerMissRow> kProgrammerMisses = kProgrammerMissRows;
const std::span<const StringsProgrammerRow> kStringsProgrammerTable = kStringsProgrammerRows;
const std::span<const BootLoaderRow> kBootLoaderTable = kBootLoaderRows;
const std::span<const SoftwareRow> kSoftwareTable = kSoftwareRows;
const std::span<const SoftwareMissRow> kSoftwareMisses = kSoftwareMissRows;
const std::span<const CardFilesRow> kCardFilesTable = kCardFilesRows;
// The extern declaration in the header gives this constant external linkage; a const defined
// without it would stay local to this source.
const char* const kStringsFileKey = "TX3579 strings file";

// The switch has no default, so a compiler can warn when a new kind gets no name; the return after
// it catches values outside the enum.
const char* EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kProgrammer:
      return "flash programmer";
    case EntryKind::kStringsProgrammer:
      return "language strings programmer";
    case EntryKind::kBootLoader:
      return "boot loader";
    case EntryKind::kSoftware:
      return "software";
    case EntryKind::kStringsFile:
      return "strings file";
    case EntryKind::kLanguage:
      return "language file";
    case EntryKind::kImage:
      return "image file";
    case EntryKind::kFont:
      return "font file";
    case EntryKind::kFieldbus:
      return "fieldbus file";
  }
  return "entry";
}

// A new kind counts as a plain file until it is added here.
bool IsContainerKind(EntryKind kind) {
  return kind == EntryKind::kProgrammer || kind == EntryKind::kStringsProgrammer ||
         kind == EntryKind::kBootLoader || kind == EntryKind::kSoftware;
}

// Walks the tables in a fixed order and lets add drop repeats, so a key keeps the position and
// kind of its first use. Each add searches the whole list so far, which ends at 125 entries with
// the present tables.
std::vector<EntryDef> AllCatalogueEntries() {
  std::vector<EntryDef> entries;
  auto add = [&entries](const char* key, EntryKind kind) {
    // Compares the text, not the pointers: equal literals in two rows need not share an address.
    for (const EntryDef& known : entries) {
      if (std::strcmp(known.key, key) == 0) return;
    }
    entries.push_back({key, kind});
  };
  for (const ProgrammerRow& row : kProgrammerTable) {
    add(row.small, EntryKind::kProgrammer);
    // For the H8S2145 rows this is the key just added, so it is dropped.
    add(row.large, EntryKind::kProgrammer);
  }
  for (const StringsProgrammerRow& row : kStringsProgrammerTable) {
    add(row.key, EntryKind::kStringsProgrammer);
  }
  for (const BootLoaderRow& row : kBootLoaderTable) add(row.key, EntryKind::kBootLoader);
  for (const SoftwareRow& row : kSoftwareTable) add(row.key, EntryKind::kSoftware);
  add(kStringsFileKey, EntryKind::kStringsFile);
  // Shared files come up again here: the DA1 image and fonts in both rows of card 647, the
  // fieldbus files in three rows. Each is added at its first row only.
  for (const CardFilesRow& row : kCardFilesTable) {
    for (const FileRow& file : row.language) add(file.key, EntryKind::kLanguage);
    // Cards 648 and 659 have no image; their font and fieldbus spans are empty, so the loops below
    // add nothing.
    if (row.image != nullptr) add(row.image->key, EntryKind::kImage);
    for (const FileRow& file : row.fonts) add(file.key, EntryKind::kFont);
    for (const FileRow& file : row.fieldbus) add(file.key, EntryKind::kFieldbus);
  }
  return entries;
}

}  // namespace firmcaster
