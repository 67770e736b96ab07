// The catalogue manifest (catalogue/Manifest): any text is either refused with its line and
// reason or read into entries whose file names stay inside the catalogue folder; what was
// read, written out again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/Manifest.h"

using namespace firmcaster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  std::string error;
  if (!ParseManifest(text, &manifest, &error)) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const ManifestEntry& entry : manifest.entries) {
    if (!IsSafeRelativePath(entry.file) || entry.sha256.size() != 64 || entry.key.empty()) {
      __builtin_trap();
    }
  }
  Manifest again;
  if (!ParseManifest(FormatManifest(manifest), &again, &error)) __builtin_trap();
  if (again.sample != manifest.sample || again.entries.size() != manifest.entries.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& a = manifest.entries[i];
    const ManifestEntry& b = again.entries[i];
    if (a.key != b.key || a.file != b.file || a.sha256 != b.sha256 ||
        a.hasCheckValues != b.hasCheckValues || a.checksum != b.checksum ||
        a.checkWord != b.checkWord) {
      __builtin_trap();
    }
  }
  return 0;
}
