// The files that belong to each card (language set, image file, font files, fieldbus
// description files), the strings file of the H8S2145 transmitters, and the packed
// resource file in which card 653 receives its image and font files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace firmcaster {

struct CatalogueFile {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint16_t fileNumber = 0;
};

struct CardFiles {
  std::vector<CatalogueFile> language;  // in table order: 480 first, 490 last
  bool hasImage = false;
  CatalogueFile image;
  std::vector<CatalogueFile> fonts;     // in table order
  std::vector<CatalogueFile> fieldbus;  // 432 to 435
  bool packedResource = false;          // image and fonts go into the packed resource file
};

// The files of a card (McuType tells the two kinds of card 647 apart); empty for cards
// without files. Language, image, font and fieldbus files go to drive 1.
CardFiles FilesForCard(uint16_t cardNumber, uint8_t mcuType);

// The language strings file of the H8S2145 transmitters (12-byte header, magic 0x5354).
CatalogueFile StringsFile();

// The work buffer of the packed resource file.
constexpr uint32_t kResourceBufferSize = 4194304;

// Packs the image file and then the fonts, in order, into buffer: per file its number (2
// bytes, big-endian), size n (4 bytes, big-endian), the n bytes and their CRC-16/MODBUS (low
// byte first); then two zero bytes when at least 2 bytes of the buffer remain. Each file is
// announced on the debug output ("-- image file: $0100(n)", "-- font file: $01C0(n)"); a
// file whose record does not fit ends the run with "Cannot update unit resource file - too
// large" before anything is sent. Returns the packed length; the bytes are plain (not
// complemented).
uint32_t PackResourceFile(const CatalogueFile& image, std::span<const CatalogueFile> fonts,
                          uint8_t* buffer, uint32_t capacity);

// Inverts every bit (value XOR 0xFF); applying it twice restores the bytes.
void ComplementBytes(uint8_t* data, size_t size);

// The resource file of a card with packedResource, built in the 4 MiB work buffer and
// complemented, as it is compared with and written to file 0 of drive 177. The update-file
// delivery complements it back (ComplementBytes) before writing it as update file 260. The
// bytes stay valid until the next call.
std::span<uint8_t> BuildPackedResourceFile(const CardFiles& files);

}  // namespace firmcaster
