#include "catalogue/FileSets.h"

#include <cstring>
#include <memory>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/CatalogueTables.h"
#include "shell/FatalExit.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace {

// A file of 100 bytes therefore takes 108 in the buffer.
constexpr uint32_t kRecordOverhead = 2 + 4 + 2;  // file number, size, CRC

CatalogueFile FileFor(const FileRow& row) {
  const CatalogueEntry& entry = CatalogueEntryFor(row.key);
  return {entry.data, entry.length, row.fileNumber};
}

void AppendFiles(std::span<const FileRow> rows, std::vector<CatalogueFile>* files) {
  for (const FileRow& row : rows) files->push_back(FileFor(row));
}

void AnnounceFile(const char* what, const CatalogueFile& file) {
  TextSink debug = DebugSink();
  WriteText(debug, what);
  WriteHex(debug, file.fileNumber, 4);
  WriteText(debug, "(");
  WriteInt(debug, file.size);
  WriteText(debug, ")\r\n");
}

// Appends one record at *used; ends the run when it does not fit.
void AppendRecord(const char* what, const CatalogueFile& file, uint8_t* buffer, uint32_t capacity,
                  uint32_t* used) {
  AnnounceFile(what, file);
  // The 64-bit sum cannot wrap for a size near 4 GB, and *used never exceeds capacity, so the
  // subtraction cannot wrap either.
  if (uint64_t{file.size} + kRecordOverhead > capacity - *used) {
    FatalError("Cannot update unit resource file - too large");
  }
  uint8_t* p = buffer + *used;
  *p++ = static_cast<uint8_t>(file.fileNumber >> 8);
  *p++ = static_cast<uint8_t>(file.fileNumber);
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(file.size >> shift);
  if (file.size > 0) std::memcpy(p, file.data, file.size);
  p += file.size;
  // Covers the file's bytes only, not its number and size, and is stored low byte first, unlike
  // the big-endian fields before it.
  const uint16_t crc = Crc16(file.data, file.size);
  *p++ = static_cast<uint8_t>(crc & 0xFF);
  *p++ = static_cast<uint8_t>(crc >> 8);
  *used += file.size + kRecordOverhead;
}

}  // namespace

// Uses the first matching row only: card 647 with an LPC2478 gets its own language set, with any
// other MCU the general one. An unknown card gives empty lists.
CardFiles FilesForCard(uint16_t cardNumber, uint8_t mcuType) {
  CardFiles files;
  for (const CardFilesRow& row : kCardFilesTable) {
    if (row.card != cardNumber || (row.mcu != 0 && row.mcu != mcuType)) continue;
    AppendFiles(row.language, &files.language);
    if (row.image != nullptr) {
      files.hasImage = true;
      files.image = FileFor(*row.image);
    }
    AppendFiles(row.fonts, &files.fonts);
    AppendFiles(row.fieldbus, &files.fieldbus);
    files.packedResource = row.packed;
    break;
  }
  return files;
}

CatalogueFile StringsFile() {
  const CatalogueEntry& entry = CatalogueEntryFor(kStringsFileKey);
  return {entry.data, entry.length, 0};
}

uint32_t PackResourceFile(const CatalogueFile& image, std::span<const CatalogueFile> fonts,
                          uint8_t* buffer, uint32_t capacity) {
  uint32_t used = 0;
  AppendRecord("-- image file: $", image, buffer, capacity, &used);
  for (const CatalogueFile& font : fonts) {
    AppendRecord("-- font file: $", font, buffer, capacity, &used);
  }
  // The two zero bytes are left out when fewer than two bytes remain; the file then ends with the
  // last CRC.
  if (capacity - used >= 2) {
    buffer[used++] = 0;
    buffer[used++] = 0;
  }
  return used;
}

void ComplementBytes(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(data[i] ^ 0xFF);
}

// The buffer is allocated once and reused, so the next call overwrites what an earlier span shows.
// Only the bytes in use are inverted.
std::span<uint8_t> BuildPackedResourceFile(const CardFiles& files) {
  static std::unique_ptr<uint8_t[]> buffer;
  if (buffer == nullptr) buffer = std::make_unique<uint8_t[]>(kResourceBufferSize);
  const uint32_t length =
      PackResourceFile(files.image, files.fonts, buffer.get(), kResourceBufferSize);
  ComplementBytes(buffer.get(), length);
  return {buffer.get(), length};
}

}  // namespace firmcaster
