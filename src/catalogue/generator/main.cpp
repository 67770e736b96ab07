// catalogue-gen: writes the sample catalogue folder, and packs a catalogue folder into the
// file that the build links into the program.
//
//   catalogue-gen sample <folder>        the sample entries and their manifest
//   catalogue-gen pack <folder> <file>   check a folder (manifest, hashes, containers) and
//                                        pack it
//
// It runs on the build machine (also for the Windows build), so it uses only the standard
// library.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/CataloguePack.h"
#include "catalogue/FlashChecksum.h"
#include "catalogue/Manifest.h"
#include "catalogue/Sha256.h"
#include "catalogue/generator/SampleData.h"

using namespace firmcaster;

namespace {

namespace fs = std::filesystem;

// On failure the error holds only a short reason without the path, so the caller has to say which
// file it was. An empty file is no failure and gives an empty vector.
bool ReadFile(const fs::path& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open the file";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read the file";
    return false;
  }
  return true;
}

// Writes through a temporary file renamed into place, so a build never sees half a file.
void WriteFile(const fs::path& path, const void* data, size_t size) {
  // The target folder need not exist beforehand: missing parents are created here, and folders
  // already there are left as they are.
  fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The inner scope has closed the stream by now; Windows would refuse to rename a file that is
  // still open. The temporary lies beside its target, so the rename stays within one file system.
  fs::rename(temporary, path);
}

// Reads a catalogue folder with every check the program makes.
bool LoadFolder(const fs::path& folder, Catalogue* catalogue, std::string* manifestText,
                std::string* error) {
  std::vector<uint8_t> manifest;
  if (!ReadFile(folder / kManifestFileName, &manifest, error)) {
    *error = (folder / kManifestFileName).string() + ": " + *error;
    return false;
  }
  // Handed back exactly as read, so that Pack can store the same manifest bytes that were checked
  // instead of formatting them anew.
  manifestText->assign(manifest.begin(), manifest.end());
  auto fetch = [&folder](const std::string& name, const uint8_t** data, uint32_t* size,
                         std::vector<uint8_t>* storage, std::string* problem) {
    // The data pointer leads into the storage vector, so it is taken only after the read, which
    // may reallocate. The storage must then stay alive and unchanged for as long as the bytes are
    // used.
    if (!ReadFile(folder / fs::path(name), storage, problem)) return false;
    *data = storage->data();
    *size = static_cast<uint32_t>(storage->size());
    return true;
  };
  return BuildCatalogue(*manifestText, folder.string() + "/", fetch, true, catalogue, error);
}

int Sample(const fs::path& folder) {
  Manifest manifest;
  manifest.sample = true;
  size_t total = 0;
  for (const SampleEntry& entry : MakeSampleCatalogue()) {
    WriteFile(folder / fs::path(entry.file), entry.bytes.data(), entry.bytes.size());
    ManifestEntry listed;
    listed.key = entry.key;
    listed.file = entry.file;
    listed.sha256 = Sha256Hex(entry.bytes.data(), entry.bytes.size());
    // Only software entries get a checksum and check word. If they can't be computed, the
    // exception ends the run before the manifest is written, while entry files already written
    // stay in the folder.
    if (entry.kind == EntryKind::kSoftware) {
      FlashCheckValues values;
      if (!ImageFlashChecksum(entry.bytes.data(), entry.bytes.size(), &values)) {
        throw std::runtime_error("no flash checksum for " + entry.key);
      }
      listed.hasCheckValues = true;
      listed.checksum = values.checksum;
      listed.checkWord = values.checkWord;
    }
    manifest.entries.push_back(listed);
    total += entry.bytes.size();
  }
  const std::string text = FormatManifest(manifest);
  // Written after the entries, since it lists the hash of each one. A failed check below returns 1
  // but leaves the files in place for inspection.
  WriteFile(folder / kManifestFileName, text.data(), text.size());
  // Read it all back the way the program will.
  Catalogue check;
  std::string manifestText;
  std::string error;
  if (!LoadFolder(folder, &check, &manifestText, &error)) {
    std::fprintf(stderr, "catalogue-gen: the sample catalogue fails its own check: %s\n",
                 error.c_str());
    return 1;
  }
  std::printf("catalogue-gen: %zu sample entries, %zu bytes, in %s\n", manifest.entries.size(),
              total, folder.string().c_str());
  return 0;
}

int Pack(const fs::path& folder, const fs::path& packFile) {
  Catalogue catalogue;
  std::string manifestText;
  std::string error;
  // Nothing is written until the whole folder has passed, so a failed check leaves an earlier pack
  // file as it was.
  if (!LoadFolder(folder, &catalogue, &manifestText, &error)) {
    std::fprintf(stderr, "catalogue-gen: %s\n", error.c_str());
    return 1;
  }
  std::vector<PackInput> files;
  // The manifest goes first, then the entries in catalogue order. It counts as a file in the
  // message below: 10 entries are reported as 11 files.
  files.push_back(
      {kManifestFileName, std::vector<uint8_t>(manifestText.begin(), manifestText.end())});
  for (const CatalogueEntry& entry : catalogue.entries) {
    // Copies the bytes already loaded instead of reading the file again, so what is packed is what
    // was checked. The catalogue must live until these copies are made.
    files.push_back({entry.file, std::vector<uint8_t>(entry.data, entry.data + entry.length)});
  }
  const std::vector<uint8_t> pack = WritePack(files);
  WriteFile(packFile, pack.data(), pack.size());
  std::printf("catalogue-gen: packed %zu files (%s data), %zu bytes, into %s\n", files.size(),
              catalogue.sample ? "sample" : "product", pack.size(), packFile.string().c_str());
  return 0;
}

// Exit code 2 marks a wrong command line; 1 means that the work itself failed.
int Usage() {
  std::fprintf(stderr,
               "usage: catalogue-gen sample <folder>\n"
               "       catalogue-gen pack <folder> <pack file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The count is tested before args[0] is read, so an empty command line falls through to the
    // usage text, as does one with an argument too many.
    if (args.size() == 2 && args[0] == "sample") return Sample(args[1]);
    if (args.size() == 3 && args[0] == "pack") return Pack(args[1], args[2]);
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue-gen: %s\n", e.what());
    return 1;
  }
}
