// The catalogue manifest: a small text file that names each entry's file, its SHA-256, and
// for software entries the checksum and check word the unit reports for that image; it also
// says whether the folder holds sample data or product data.
//
//   # comment
//   format 1
//   data sample                      (or: data product)
//   entry <key> | <file> | <sha256>
//   entry <key> | <file> | <sha256> | checksum <8 hex digits> checkword <4 hex digits>
//
// <file> is a path relative to the manifest's folder, '/' between folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace firmcaster {

struct ManifestEntry {
  std::string key;
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool hasCheckValues = false;
  uint32_t checksum = 0;
  uint16_t checkWord = 0;
  int line = 0;  // where it stood in the manifest
};

struct Manifest {
  bool sample = true;
  std::vector<ManifestEntry> entries;
};

constexpr const char* kManifestFileName = "manifest.txt";

// False with "line N: reason" in error for anything it does not understand: a missing or
// other format line, a missing data line, a malformed entry, a duplicate key, or a file name
// that is not a plain relative path inside the folder.
bool ParseManifest(std::string_view text, Manifest* manifest, std::string* error);
std::string FormatManifest(const Manifest& manifest);

// A relative path of plain names ([A-Za-z0-9._-], not "." or "..") separated by '/'.
bool IsSafeRelativePath(std::string_view path);

}  // namespace firmcaster
