// A loaded catalogue: every entry the tables name, with its bytes and, for software, the
// checksum and check word that a unit reports once that image is in its flash. Built from a
// manifest and the files it names, wherever those come from (the pack linked into the
// program, a folder, or the generator's output), with the same checks everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/CatalogueTables.h"

namespace firmcaster {

struct CatalogueEntry {
  std::string key;
  EntryKind kind = EntryKind::kProgrammer;
  std::string file;  // as named in the manifest
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t expectedChecksum = 0;  // software entries
  uint16_t expectedCheckWord = 0;
};

struct Catalogue {
  Catalogue() = default;
  Catalogue(const Catalogue&) = delete;  // entries point into storage
  Catalogue& operator=(const Catalogue&) = delete;
  Catalogue(Catalogue&&) = default;
  Catalogue& operator=(Catalogue&&) = default;

  bool sample = true;
  std::string origin;                         // where it came from, for messages
  std::vector<CatalogueEntry> entries;        // in the order of AllCatalogueEntries()
  std::vector<std::vector<uint8_t>> storage;  // bytes the fetcher read into memory

  const CatalogueEntry* Find(std::string_view key) const;
};

// Hands over the bytes of one file named in the manifest. Bytes that must be kept (read
// from a file) go into *storage; bytes that live elsewhere for the whole run (the linked
// pack) are only pointed at. False with a reason in *error when the file cannot be had.
using CatalogueFetcher =
    std::function<bool(const std::string& file, const uint8_t** data, uint32_t* size,
                       std::vector<uint8_t>* storage, std::string* error)>;

// Parses the manifest, fetches every file, and checks: every entry of the tables present
// once and no unknown keys; each file's SHA-256 (when verifyHashes); every container valid
// (end marker, record lengths 1 to 8192 inside the file, data total); check values given
// for each software entry and only there. On failure *error names the file (prefixed by
// `where`) and the fault.
bool BuildCatalogue(std::string_view manifestText, const std::string& where,
                    const CatalogueFetcher& fetch, bool verifyHashes, Catalogue* catalogue,
                    std::string* error);

}  // namespace firmcaster
