#include "catalogue/CataloguePack.h"

#include <cstring>

namespace firmcaster {

namespace {

// Holds no terminating zero, so it is compared and copied by its length of 8.
constexpr char kMagic[8] = {'F', 'C', 'A', 'T', 'P', 'A', 'C', 'K'};

uint32_t Big32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Writes the low `bytes` bytes of the value, highest first: 0x1234 with 2 gives 0x12, 0x34.
void PutBig(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Names and data point into `pack`, which must outlive *files.
bool ReadPack(const uint8_t* pack, size_t size, std::vector<PackedFile>* files,
              std::string* error) {
  files->clear();
  if (pack == nullptr || size < 12 || std::memcmp(pack, kMagic, 8) != 0) {
    *error = "not a catalogue pack";
    return false;
  }
  const uint32_t count = Big32(pack + 8);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds `size`, so the subtraction cannot wrap; comparing what is left also
    // avoids overflow from a huge stated size.
    if (size - at < 2) break;
    const size_t nameLength = size_t{pack[at]} << 8 | pack[at + 1];
    at += 2;
    if (size - at < nameLength + 4) break;
    PackedFile file;
    file.name = std::string_view(reinterpret_cast<const char*>(pack + at), nameLength);
    at += nameLength;
    file.size = Big32(pack + at);
    at += 4;
    if (size - at < file.size) break;
    file.data = pack + at;
    at += file.size;
    files->push_back(file);
  }
  // A break above leaves fewer files than `count`. One file "a" of 3 bytes needs 12 + 2 + 1 + 4 +
  // 3 = 22 bytes exactly.
  if (files->size() != count || at != size) {
    *error = "catalogue pack is cut short or has bytes after its last file";
    files->clear();
    return false;
  }
  return true;
}

std::vector<uint8_t> WritePack(const std::vector<PackInput>& files) {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  PutBig(&out, static_cast<uint32_t>(files.size()), 4);
  for (const PackInput& file : files) {
    PutBig(&out, static_cast<uint32_t>(file.name.size()), 2);
    out.insert(out.end(), file.name.begin(), file.name.end());
    PutBig(&out, static_cast<uint32_t>(file.bytes.size()), 4);
    out.insert(out.end(), file.bytes.begin(), file.bytes.end());
  }
  return out;
}

}  // namespace firmcaster
