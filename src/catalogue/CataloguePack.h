// The pack that carries a catalogue folder inside the program: the manifest and every
// entry file, one after the other.
//
//   "FCATPACK"            8 bytes
//   count                 4 bytes, big-endian
//   per file: name length (2, big-endian), name (relative path, '/' between folders),
//             size (4, big-endian), the bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace firmcaster {

struct PackedFile {
  std::string_view name;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Lists the files of a pack without copying them; false when the pack is damaged.
bool ReadPack(const uint8_t* pack, size_t size, std::vector<PackedFile>* files, std::string* error);

struct PackInput {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> WritePack(const std::vector<PackInput>& files);

}  // namespace firmcaster
