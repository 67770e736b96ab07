#include "catalogue/CatalogueData.h"

#include <memory>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "catalogue/CataloguePack.h"
#include "catalogue/Manifest.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"

namespace firmcaster {

// The linked pack (EmbeddedCatalogue.cpp).
extern "C" const uint8_t firmcaster_catalogue_pack[];
extern "C" const uint8_t firmcaster_catalogue_pack_end[];

namespace {

// Files above this size cannot be catalogue entries (the largest flash is 2 MiB, the
// resource work buffer 4 MiB).
constexpr size_t kMaxCatalogueFile = 16u << 20;

// Null until a load has succeeded; RunCatalogue takes null as the sign to load.
std::unique_ptr<Catalogue> run_catalogue;

// Reads in chunks of up to 64 KiB until a read returns 0. On failure *bytes may hold part of the
// file, so callers must go by the return value.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  int code = 0;
  const int file = platform::FileOpen(path, platform::OpenMode::kRead, &code);
  if (file < 0) {
    *error = "cannot open the file (" + platform::SystemErrorText(code) + ")";
    return false;
  }
  bytes->clear();
  uint8_t chunk[65536];
  for (;;) {
    const long got = platform::FileRead(file, chunk, sizeof chunk);
    if (got < 0) {
      *error = "cannot read the file (" + platform::LastErrorText() + ")";
      // The error text is fetched before the close, which could otherwise replace the last error.
      platform::FileClose(file);
      return false;
    }
    if (got == 0) break;
    // Tested before the chunk is appended, so the buffer never grows past the limit. A file of
    // exactly 16777216 bytes passes; one byte more is refused.
    if (bytes->size() + static_cast<size_t>(got) > kMaxCatalogueFile) {
      *error = "the file is larger than 16 MiB";
      platform::FileClose(file);
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  platform::FileClose(file);
  return true;
}

// Manifest paths use '/', which becomes the platform's separator here. With '\\' as separator,
// "cat" and "fonts/a.fnt" give "cat\\fonts\\a.fnt". An empty `relative` gives the folder with a
// separator at its end.
std::string NativePath(const std::string& folder, const std::string& relative) {
  std::string path = folder;
  const char separator = platform::PathSeparator();
  if (!path.empty() && path.back() != '/' && path.back() != separator) path += separator;
  for (char c : relative) path += c == '/' ? separator : c;
  return path;
}

}  // namespace

// The size is the distance between the two symbols, so the end symbol must directly follow the
// pack's last byte.
std::span<const uint8_t> LinkedCataloguePack() {
  return {firmcaster_catalogue_pack,
          static_cast<size_t>(firmcaster_catalogue_pack_end - firmcaster_catalogue_pack)};
}

// The entries point into `pack` and nothing is copied, so the pack's memory must outlive the
// catalogue.
bool LoadPackCatalogue(std::span<const uint8_t> pack, bool verifyHashes, Catalogue* catalogue,
                       std::string* error) {
  std::vector<PackedFile> files;
  if (!ReadPack(pack.data(), pack.size(), &files, error)) {
    *error = "built-in catalogue: " + *error;
    return false;
  }
  const PackedFile* manifest = nullptr;
  for (const PackedFile& file : files) {
    if (file.name == kManifestFileName) manifest = &file;
  }
  if (manifest == nullptr) {
    *error = std::string("built-in catalogue: no ") + kManifestFileName;
    return false;
  }
  // The storage argument stays untouched, which tells BuildCatalogue to keep the pointer as it is.
  // Capturing `files` by reference is enough, since the fetcher is used only during the call
  // below.
  auto fetch = [&files](const std::string& name, const uint8_t** data, uint32_t* size,
                        std::vector<uint8_t>*, std::string* problem) {
    for (const PackedFile& file : files) {
      if (file.name == name) {
        *data = file.data;
        *size = file.size;
        return true;
      }
    }
    *problem = "not in the pack";
    return false;
  };
  const std::string_view text(reinterpret_cast<const char*>(manifest->data), manifest->size);
  return BuildCatalogue(text, "built-in catalogue: ", fetch, verifyHashes, catalogue, error);
}

bool LoadFolderCatalogue(const std::string& folder, Catalogue* catalogue, std::string* error) {
  const std::string manifestPath = NativePath(folder, kManifestFileName);
  std::vector<uint8_t> manifest;
  if (!ReadWholeFile(manifestPath, &manifest, error)) {
    *error = manifestPath + ": " + *error;
    return false;
  }
  auto fetch = [&folder](const std::string& name, const uint8_t** data, uint32_t* size,
                         std::vector<uint8_t>* storage, std::string* problem) {
    if (!ReadWholeFile(NativePath(folder, name), storage, problem)) return false;
    *data = storage->data();
    *size = static_cast<uint32_t>(storage->size());
    return true;
  };
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  // Hashes are always verified here, as files in a folder can change after the build. The empty
  // relative path yields the folder with its closing separator, ready to prefix file names in
  // messages.
  return BuildCatalogue(text, NativePath(folder, ""), fetch, true, catalogue, error);
}

const Catalogue& RunCatalogue() {
  if (run_catalogue != nullptr) return *run_catalogue;
  auto loaded = std::make_unique<Catalogue>();
  std::string error;
  // An empty value selects the linked pack, just as an unset variable does.
  const std::string folder = platform::GetEnv("TOLVENORCATALOGUE");
  const bool ok = folder.empty()
                      ? LoadPackCatalogue(LinkedCataloguePack(), false, loaded.get(), &error)
                      : LoadFolderCatalogue(folder, loaded.get(), &error);
  if (!ok) FatalError(String("Cannot load the firmware catalogue: " + error));
  // Stored only after the load succeeded, so a half-built catalogue is never handed out.
  run_catalogue = std::move(loaded);
  return *run_catalogue;
}

const CatalogueEntry& CatalogueEntryFor(const char* key) {
  const CatalogueEntry* entry = RunCatalogue().Find(key);
  if (entry == nullptr) {
    FatalError(String(std::string("The firmware catalogue has no entry \"") + key + "\""));
  }
  return *entry;
}

// References from RunCatalogue and CatalogueEntryFor dangle after this call.
void ForgetRunCatalogue() { run_catalogue.reset(); }

bool CatalogueIsSample() { return RunCatalogue().sample; }

void WriteCatalogueNote() {
  const Catalogue& catalogue = RunCatalogue();
  TextSink debug = DebugSink();
  if (!platform::GetEnv("TOLVENORCATALOGUE").empty()) {
    WriteText(debug, "-- firmware catalogue loaded from ");
    WriteText(debug, catalogue.origin.c_str());
    WriteText(debug, catalogue.sample ? " (sample data)\r\n" : " (product data)\r\n");
  }
  // Independent of the folder note, so sample data from a folder gets both lines.
  if (catalogue.sample) {
    WriteText(debug, "-- this program carries sample firmware (not for real units)\r\n");
  }
}

void RequireWritableCatalogue() {
  // This may be the call that loads the catalogue, so a load error can end the run here too.
  if (!CatalogueIsSample()) return;
  if (platform::GetEnv("TOLVENORSAMPLEDATA") == "1") return;
  FatalError(
      "This program carries sample firmware only; set TOLVENORSAMPLEDATA=1 to write it "
      "into a unit");
}

}  // namespace firmcaster
