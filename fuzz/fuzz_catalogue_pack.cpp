// The catalogue pack (catalogue/CataloguePack) and the catalogue built from it
// (catalogue/CatalogueData, catalogue/Catalogue): the pack's file list, the manifest found in
// it, every file it names fetched from the pack, hashed and, for images, checked as a
// container. Seeds: small packs made of the linked catalogue's manifest and files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/CataloguePack.h"
#include "catalogue/Manifest.h"
#include "catalogue/Sha256.h"

using namespace firmcaster;

namespace {

using fuzzing::Bytes;

// A pack of at most `most` entries of the linked catalogue, each file no larger than
// `largest` bytes, with a manifest that names just those.
Bytes SmallPack(size_t most, size_t largest) {
  std::vector<PackedFile> linked;
  std::string error;
  const std::span<const uint8_t> pack = LinkedCataloguePack();
  if (!ReadPack(pack.data(), pack.size(), &linked, &error)) std::abort();
  Manifest manifest;
  for (const PackedFile& file : linked) {
    if (file.name != kManifestFileName) continue;
    Manifest full;
    if (!ParseManifest(std::string_view(reinterpret_cast<const char*>(file.data), file.size),
                       &full, &error)) {
      std::abort();
    }
    manifest.sample = full.sample;
    for (const PackedFile& entryFile : linked) {
      for (const ManifestEntry& entry : full.entries) {
        if (entry.file == entryFile.name && entryFile.size <= largest &&
            manifest.entries.size() < most) {
          manifest.entries.push_back(entry);
        }
      }
    }
  }
  std::vector<PackInput> inputs;
  const std::string text = FormatManifest(manifest);
  inputs.push_back({kManifestFileName, Bytes(text.begin(), text.end())});
  for (const ManifestEntry& entry : manifest.entries) {
    for (const PackedFile& file : linked) {
      if (file.name == entry.file) inputs.push_back({entry.file, Bytes(file.data, file.data + file.size)});
    }
  }
  return WritePack(inputs);
}

void WriteSeeds(const std::string& folder) {
  fuzzing::WriteSeed(folder, "one-entry", SmallPack(1, 4096));
  fuzzing::WriteSeed(folder, "small-entries", SmallPack(6, 2048));
  fuzzing::WriteSeed(folder, "empty", WritePack({}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzing::StartTarget(WriteSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes pack(data, data + size);
  std::vector<PackedFile> files;
  std::string error;
  if (ReadPack(pack.data(), pack.size(), &files, &error)) {
    for (const PackedFile& file : files) {
      const uint8_t* name = reinterpret_cast<const uint8_t*>(file.name.data());
      if (name < pack.data() || name + file.name.size() > pack.data() + pack.size() ||
          file.data < pack.data() || file.data + file.size > pack.data() + pack.size()) {
        __builtin_trap();
      }
    }
  } else if (error.empty() || !files.empty()) {
    __builtin_trap();
  }
  Catalogue catalogue;
  if (!LoadPackCatalogue(pack, true, &catalogue, &error) && error.empty()) __builtin_trap();
  return 0;
}
