// The packed resource file (catalogue/FileSets): the files an input describes are packed
// into a buffer of the size the input asks for, and the packed bytes must read back, file
// for file, through the virtual unit's own reader of the format (written apart from the
// program's); a file that does not fit must end the run before anything is packed past the
// buffer. The input's own bytes are read as a packed file by that reader too.
//
// Input: capacity (2 bytes, in units of 16 bytes), then files: number (2), size (2, at most
// what is left), the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "sim/UpdateFiles.h"
#include "catalogue/FileSets.h"

using namespace firmcaster;

namespace {

using fuzzing::Bytes;

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

void WriteSeeds(const std::string& folder) {
  // An image and two fonts with room to spare, the same in a buffer just too small, and one
  // whose terminator does not fit.
  Bytes files;
  for (uint16_t number : {256, 448, 449}) {
    const uint16_t size = static_cast<uint16_t>(number / 8);
    files.insert(files.end(), {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    for (uint16_t i = 0; i < size; ++i) files.push_back(static_cast<uint8_t>(i * 13 + number));
  }
  const size_t packed = files.size() - 3 * 4 + 3 * 8;  // each record: number, size 4, CRC
  struct Seed {
    const char* name;
    size_t capacity;
  } seeds[] = {{"roomy", packed + 64}, {"too-small", packed - 16}, {"no-terminator", packed}};
  for (const Seed& seed : seeds) {
    const uint16_t units = static_cast<uint16_t>((seed.capacity + 15) / 16);
    Bytes input = {static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units)};
    input.insert(input.end(), files.begin(), files.end());
    fuzzing::WriteSeed(folder, seed.name, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzing::StartTarget(WriteSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::vector<sim::PackedFile> read;
    std::string why;
    sim::ParsePackedResources(Bytes(data, data + size), read, why);
  }
  if (size < 2) return 0;
  const uint32_t capacity = (uint32_t{data[0]} << 8 | data[1]) * 16;
  std::vector<Bytes> contents;
  std::vector<CatalogueFile> files;
  size_t at = 2;
  while (size - at >= 4 && files.size() < 40) {
    const uint16_t number = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    const size_t length = std::min<size_t>(data[at + 2] << 8 | data[at + 3], size - at - 4);
    contents.emplace_back(data + at + 4, data + at + 4 + length);
    files.push_back({nullptr, static_cast<uint32_t>(length), number});
    at += 4 + length;
  }
  if (files.empty()) return 0;
  for (size_t i = 0; i < files.size(); ++i) files[i].data = contents[i].data();

  // The buffer with guard bytes behind it: nothing may be packed past its capacity.
  Bytes buffer(capacity + kGuard, kGuardByte);
  uint32_t packed = 0;
  fuzzing::ReplyLine& line = fuzzing::ReplyLine::Get();
  line.Begin(fuzzing::kFlagDebug, nullptr);
  const bool fitted = fuzzing::RunGuarded([&] {
    packed = PackResourceFile(files[0], std::span(files).subspan(1), buffer.data(), capacity);
  });
  line.End();
  for (size_t i = capacity; i < buffer.size(); ++i) {
    if (buffer[i] != kGuardByte) __builtin_trap();
  }
  uint64_t needed = 0;
  for (const CatalogueFile& f : files) needed += f.size + 8;
  if (fitted != (needed <= capacity)) __builtin_trap();
  if (!fitted) return 0;
  if (packed > capacity || packed < needed) __builtin_trap();

  std::vector<sim::PackedFile> read;
  std::string why;
  if (!sim::ParsePackedResources(Bytes(buffer.begin(), buffer.begin() + packed), read, why)) {
    __builtin_trap();
  }
  if (read.size() != files.size()) __builtin_trap();
  for (size_t i = 0; i < files.size(); ++i) {
    if (read[i].number != files[i].fileNumber || read[i].size != files[i].size) __builtin_trap();
  }

  // The complemented form the unit keeps comes back whole.
  Bytes copy(buffer.begin(), buffer.begin() + packed);
  ComplementBytes(copy.data(), copy.size());
  ComplementBytes(copy.data(), copy.size());
  if (!std::equal(copy.begin(), copy.end(), buffer.begin())) __builtin_trap();
  return 0;
}
