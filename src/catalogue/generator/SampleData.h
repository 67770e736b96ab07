// The sample catalogue: deterministic stand-ins for the product's images, realistic in
// structure and size, so that every path of the update engine can run before the firmware
// builds deliver the real ones. Nothing here is product firmware; a unit given these bytes
// would be left without working software.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/CatalogueTables.h"

using namespace firmcaster;

struct SampleEntry {
  std::string key;
  EntryKind kind = EntryKind::kProgrammer;
  std::string file;  // relative name in the catalogue folder
  std::vector<uint8_t> bytes;
};

// One entry for every key of AllCatalogueEntries(), in that order. Same bytes every time.
std::vector<SampleEntry> MakeSampleCatalogue();

// The four fieldbus description files (self-made texts with a made-up vendor and
// placeholder identifiers), by file number 432 to 435.
std::string FieldbusText(uint16_t fileNumber);
