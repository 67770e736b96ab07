#include "catalogue/Catalogue.h"

#include "catalogue/ImageContainer.h"
#include "catalogue/Manifest.h"
#include "catalogue/Sha256.h"

namespace firmcaster {

// Compares whole keys in table order and returns null when none matches. The pointer leads into
// `entries`, so it lasts no longer than that vector's contents.
const CatalogueEntry* Catalogue::Find(std::string_view key) const {
  for (const CatalogueEntry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

bool BuildCatalogue(std::string_view manifestText, const std::string& where,
                    const CatalogueFetcher& fetch, bool verifyHashes, Catalogue* catalogue,
                    std::string* error) {
  // `where` is joined without a separator, so it must bring its own, as "built-in catalogue: " and
  // a folder path ending in a slash do.
  const std::string manifestName = where + kManifestFileName;
  Manifest manifest;
  std::string problem;
  if (!ParseManifest(manifestText, &manifest, &problem)) {
    *error = manifestName + ": " + problem;
    return false;
  }
  const std::vector<EntryDef> defs = AllCatalogueEntries();
  // Unknown keys are looked for first, so a mistyped key is reported with its line number and not
  // as a missing entry.
  for (const ManifestEntry& listed : manifest.entries) {
    bool known = false;
    for (const EntryDef& def : defs) known = known || listed.key == def.key;
    if (!known) {
      *error = manifestName + ": line " + std::to_string(listed.line) + ": unknown entry \"" +
               listed.key + "\"";
      return false;
    }
  }

  Catalogue result;
  result.sample = manifest.sample;
  result.origin = where;
  result.entries.reserve(defs.size());
  for (const EntryDef& def : defs) {
    const ManifestEntry* listed = nullptr;
    for (const ManifestEntry& m : manifest.entries) {
      if (m.key == def.key) listed = &m;
    }
    if (listed == nullptr) {
      *error =
          manifestName + ": the " + EntryKindName(def.kind) + " \"" + def.key + "\" is missing";
      return false;
    }
    const std::string fileName = where + listed->file;
    const bool software = def.kind == EntryKind::kSoftware;
    if (software != listed->hasCheckValues) {
      *error = manifestName + ": line " + std::to_string(listed->line) +
               (software ? ": a software entry needs its checksum and checkword"
                         : ": only software entries carry a checksum and checkword");
      return false;
    }
    CatalogueEntry entry;
    entry.key = def.key;
    entry.kind = def.kind;
    entry.file = listed->file;
    std::vector<uint8_t> bytes;
    if (!fetch(listed->file, &entry.data, &entry.length, &bytes, &problem)) {
      *error = fileName + ": " + problem;
      return false;
    }
    // Bytes the fetcher read must move into the catalogue, as `bytes` dies with this round of the
    // loop. The pointer is taken after the move; it stays good when `storage` grows, because
    // moving a vector keeps its heap buffer.
    if (!bytes.empty() || entry.data == nullptr) {
      result.storage.push_back(std::move(bytes));
      entry.data = result.storage.back().data();
      entry.length = static_cast<uint32_t>(result.storage.back().size());
    }
    if (entry.length == 0) {
      *error = fileName + ": the file is empty";
      return false;
    }
    // The hash comes before the container check, so changed bytes show up as a mismatch; the
    // container check then catches a malformed image whose hash is right.
    if (verifyHashes && Sha256Hex(entry.data, entry.length) != listed->sha256) {
      *error = fileName + ": SHA-256 does not match the manifest";
      return false;
    }
    if (IsContainerKind(def.kind) &&
        !ValidateContainer(entry.data, entry.length, nullptr, &problem)) {
      *error = fileName + ": damaged image container: " + problem;
      return false;
    }
    entry.expectedChecksum = listed->checksum;
    entry.expectedCheckWord = listed->checkWord;
    result.entries.push_back(std::move(entry));
  }
  *catalogue = std::move(result);
  return true;
}

}  // namespace firmcaster
