/*
 * Models a unit's flash as a byte array cut into sectors by the MCU's layout. Contents change
 * along two paths: block by block through EraseRange, Program and Seal, or as a whole image
 * through BeginImage and FinishImage. Both leave an area and its sealed checksums, which
 * SoftwareRuns compares with the present bytes. Alongside, the boot-area sectors erased are
 * tracked until boot code is back in them. An MCU type without a layout gives no sectors, and
 * Contains is then false for every address.
 */
#include "Flash.h"

#include <algorithm>

#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

namespace {

// High byte first. The caller makes sure that at + 1 is inside the vector.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// The size is tested first because the CRC and its stored copy, the last two bytes, are read at
// fixed places.
bool ManufacturingRecordValid(const std::vector<uint8_t>& record) {
  if (record.size() != kManufacturingRecordSize) return false;
  return Crc16(record.data(), kManufacturingRecordSize - 2) ==
         Get16(record, kManufacturingRecordSize - 2);
}

// Reads the first four bytes high byte first, so 00 01 02 03 gives 0x00010203. The CRC is not
// looked at; fewer than four bytes give 0.
uint32_t ManufacturingRecordSerial(const std::vector<uint8_t>& record) {
  if (record.size() < 4) return 0;
  return uint32_t{Get16(record, 0)} << 16 | Get16(record, 2);
}

// Lays out 4 bytes of serial, 2 of product, 32 of fields and 2 of CRC, 40 in all. Shorter fields
// are padded with zeros and longer ones cut.
std::vector<uint8_t> MakeManufacturingRecord(uint32_t serial, uint16_t product,
                                             const std::vector<uint8_t>& fields) {
  std::vector<uint8_t> r = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                            static_cast<uint8_t>(serial >> 8),  static_cast<uint8_t>(serial),
                            static_cast<uint8_t>(product >> 8), static_cast<uint8_t>(product)};
  for (size_t i = 0; i < 32; ++i) r.push_back(i < fields.size() ? fields[i] : 0);
  const uint16_t crc = Crc16(r.data(), r.size());
  r.push_back(static_cast<uint8_t>(crc >> 8));
  r.push_back(static_cast<uint8_t>(crc));
  return r;
}

Flash::Flash(uint8_t mcuType) : layout_(FindMcuLayout(mcuType)) {
  if (layout_ == nullptr) return;
  bytes_.assign(layout_->flashSize, 0xFF);
  // Sectors are laid end to end in rising order without gaps. Program's walk and the use of the
  // last sector for the records rely on that.
  uint32_t at = layout_->flashBase;
  for (const McuLayout::SectorRun& run : layout_->sectors) {
    for (uint32_t i = 0; i < run.count; ++i) {
      sectors_.push_back({at, run.size});
      at += run.size;
    }
  }
  NewRun();
  bootPending_.assign(sectors_.size(), false);
  bootCode_.assign(sectors_.size(), false);
}

bool Flash::Contains(uint32_t address, size_t count) const {
  if (layout_ == nullptr || address < layout_->flashBase) return false;
  // 64 bits keep a range near the top of the address space from wrapping round to a small end.
  const uint64_t end = uint64_t{address} + count;
  return end <= uint64_t{layout_->flashBase} + layout_->flashSize;
}

uint8_t Flash::At(uint32_t address) const {
  return Contains(address, 1) ? bytes_[Offset(address)] : 0xFF;
}

// Goes byte by byte through At, so a range partly outside the flash reads as 0xFF there instead of
// failing.
std::vector<uint8_t> Flash::Read(uint32_t address, size_t count) const {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = At(static_cast<uint32_t>(address + i));
  return out;
}

int Flash::SectorOf(uint32_t address) const {
  for (size_t i = 0; i < sectors_.size(); ++i) {
    // Compares the distance from the sector start, as first + size could overflow 32 bits for a
    // sector at the very top.
    if (address >= sectors_[i].first && address - sectors_[i].first < sectors_[i].size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Decided by where the sector starts, so a sector that begins in the boot area belongs to it even
// where it extends beyond.
bool Flash::InBootArea(uint32_t address) const {
  const int sector = SectorOf(address);
  return sector >= 0 && sectors_[static_cast<size_t>(sector)].first - layout_->flashBase <
                            kBootAreaSize;
}

void Flash::EraseSector(size_t index) {
  const Sector& s = sectors_[index];
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(s.first)), s.size, 0xFF);
  if (InBootArea(s.first)) MarkErased(index);
}

// From here the sector counts as missing its boot code until code is programmed and the write is
// finished.
void Flash::MarkErased(size_t index) {
  bootPending_[index] = true;
  bootCode_[index] = false;
}

void Flash::NoteProgrammed(uint32_t address, size_t count) {
  const uint64_t end = uint64_t{address} + count;
  const uint64_t backupFirst = layout_->backupFirst;
  const uint64_t backupEnd = backupFirst + layout_->backupLength;
  for (size_t i = 0; i < sectors_.size(); ++i) {
    if (!bootPending_[i]) continue;
    // The overlap of the write with the sector, as a half-open range. Bytes that stay inside the
    // backup area do not count as code: with a backup area of 0x100 to 0x1FF, writing 0x100 to
    // 0x1FF leaves the flag alone, and one byte more sets it.
    const uint64_t first = std::max<uint64_t>(sectors_[i].first, address);
    const uint64_t last = std::min<uint64_t>(uint64_t{sectors_[i].first} + sectors_[i].size, end);
    if (first >= last) continue;
    // Code when the bytes reach outside the backup area.
    if (first < backupFirst || last > backupEnd) bootCode_[i] = true;
  }
}

bool Flash::BootLoaderWhole() const {
  return std::find(bootPending_.begin(), bootPending_.end(), true) == bootPending_.end();
}

// All or nothing: if one erased sector has no code yet, every pending mark stays.
bool Flash::FinishBootLoaderWrite() {
  for (size_t i = 0; i < sectors_.size(); ++i) {
    if (bootPending_[i] && !bootCode_[i]) return false;
  }
  bootPending_.assign(sectors_.size(), false);
  return true;
}

void Flash::BootLoaderProgrammed() { bootPending_.assign(sectors_.size(), false); }

bool Flash::FirstSectorBlank() const {
  if (sectors_.empty()) return false;
  const size_t size = sectors_.front().size;
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size),
                     [](uint8_t b) { return b == 0xFF; });
}

std::vector<uint8_t> Flash::BackupArea() const {
  if (layout_ == nullptr || layout_->backupLength == 0) return {};
  return Read(layout_->backupFirst, layout_->backupLength);
}

// Copies straight into the bytes, without Program's erased check and without counting as boot
// code. Anything past the backup length is cut off.
void Flash::FillBackupArea(const std::vector<uint8_t>& bytes) {
  if (layout_ == nullptr) return;
  const size_t n = std::min<size_t>(bytes.size(), layout_->backupLength);
  std::copy_n(bytes.begin(), n,
              bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(layout_->backupFirst)));
}

Flash::Result Flash::Program(uint32_t address, const uint8_t* data, size_t count) {
  if (count == 0 || !Contains(address, count)) return Result::kOutside;
  // Boot-area sectors written for the first time in this run are erased first.
  std::vector<size_t> toErase;
  // Visits the sectors the block touches, stopping at the first that starts at or after its end.
  for (int s = SectorOf(address); s >= 0 && static_cast<size_t>(s) < sectors_.size(); ++s) {
    const Sector& sector = sectors_[static_cast<size_t>(s)];
    if (uint64_t{sector.first} >= uint64_t{address} + count) break;
    if (InBootArea(sector.first) && !bootSectorsWritten_[static_cast<size_t>(s)]) {
      toErase.push_back(static_cast<size_t>(s));
    }
  }
  for (size_t s : toErase) {
    EraseSector(s);
    // Keeps the next block for the same sector from erasing this one.
    bootSectorsWritten_[s] = true;
  }
  const size_t at = Offset(address);
  // The whole range is checked before anything is copied, so a refused block leaves none of its
  // bytes behind; boot sectors erased above stay erased.
  for (size_t i = 0; i < count; ++i) {
    if (bytes_[at + i] != 0xFF) return Result::kNotErased;
  }
  std::copy_n(data, count, bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  NoteProgrammed(address, count);
  // True when the block covers the area's last address: with last 0x0801FFFF, 128 bytes at
  // 0x0801FF80 end at 0x08020000 and count.
  if (area_ && address <= area_->last && uint64_t{address} + count > area_->last) {
    writtenToEnd_ = true;
  }
  return Result::kOk;
}

void Flash::Unprogram(uint32_t address, size_t count) {
  if (!Contains(address, count)) return;
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(address)), count, 0xFF);
}

// Both addresses are inclusive, and every sector they touch goes as a whole. With 2 KiB sectors,
// offsets 0x800 to 0x1001 touch two and return 4096. A bad range returns 0 before anything
// changes.
size_t Flash::EraseRange(uint32_t first, uint32_t last) {
  if (layout_ == nullptr || last < first || !Contains(first, 1) || !Contains(last, 1)) return 0;
  size_t erased = 0;
  for (size_t i = 0; i < sectors_.size(); ++i) {
    const Sector& s = sectors_[i];
    if (s.first > last || s.first + (s.size - 1) < first) continue;
    EraseSector(i);
    erased += s.size;
  }
  // The area keeps the addresses asked for, not the sector bounds. Dropping the seal means
  // SoftwareRuns says no until Seal is called.
  area_ = Span{first, last};
  sealed_.reset();
  writtenToEnd_ = false;
  return erased;
}

uint32_t Flash::MainRecordAddress() const { return sectors_.empty() ? 0 : sectors_.back().first; }

// The two records share the last sector, the second starting at its middle, so neither can be
// erased alone.
uint32_t Flash::SecondaryRecordAddress() const {
  return sectors_.empty() ? 0 : sectors_.back().first + sectors_.back().size / 2;
}

std::vector<uint8_t> Flash::MainRecord() const {
  return Read(MainRecordAddress(), kManufacturingRecordSize);
}

std::vector<uint8_t> Flash::SecondaryRecord() const {
  return Read(SecondaryRecordAddress(), kManufacturingRecordSize);
}

bool Flash::WriteRecords(const std::vector<uint8_t>& main, const std::vector<uint8_t>& secondary) {
  if (sectors_.empty()) return false;
  // Must come before both writes: Program refuses bytes that are not 0xFF, and an erase between
  // them would wipe the main record.
  EraseRecordSector();
  ProgramMainRecord(main);
  ProgramSecondaryRecord(secondary);
  return true;
}

void Flash::EraseRecordSector() {
  if (!sectors_.empty()) EraseSector(sectors_.size() - 1);
}

void Flash::ProgramMainRecord(const std::vector<uint8_t>& record) {
  if (!sectors_.empty() && !record.empty()) Program(MainRecordAddress(), record.data(), record.size());
}

void Flash::ProgramSecondaryRecord(const std::vector<uint8_t>& record) {
  if (!sectors_.empty() && !record.empty()) {
    Program(SecondaryRecordAddress(), record.data(), record.size());
  }
}

std::optional<FlashCheckValues> Flash::SoftwareChecks() const {
  if (!area_) return std::nullopt;
  const size_t at = Offset(area_->first);
  // last is inclusive, hence the + 1.
  return FlashChecksum(bytes_.data() + at, area_->last - area_->first + 1);
}

// Call after the last write to the area, since later changes to those bytes show up as a mismatch
// in SoftwareRuns.
void Flash::Seal() {
  sealed_ = SoftwareChecks();
  damaged_ = false;
}

// Runs both halves without a gap. Called apart, they leave a state in between where the sectors
// are erased and the image is not yet there.
bool Flash::ApplyImage(const std::vector<ImageRecord>& records, bool software) {
  if (!BeginImage(records, software)) return false;
  FinishImage(records, software);
  return true;
}

bool Flash::BeginImage(const std::vector<ImageRecord>& records, bool software) {
  if (layout_ == nullptr || records.empty()) return false;
  // All records are checked before the first erase, so a false return leaves the flash as it was.
  // FinishImage relies on this check and copies without its own.
  for (const ImageRecord& r : records) {
    if (r.data.empty() || !Contains(r.address, r.data.size())) return false;
  }
  // What the unit keeps: its backup fields and the manufacturing record's sector.
  kept_.clear();
  if (layout_->backupLength != 0) {
    kept_.push_back({layout_->backupFirst, Read(layout_->backupFirst, layout_->backupLength)});
  }
  // Saved before the loop below, which may erase this very sector.
  kept_.push_back({sectors_.back().first, Read(sectors_.back().first, sectors_.back().size)});
  for (size_t i = 0; i < sectors_.size(); ++i) {
    const Sector& s = sectors_[i];
    for (const ImageRecord& r : records) {
      // Inclusive ends on both sides; one record touching the sector is enough, and the break
      // avoids erasing it again.
      if (s.first <= r.address + (r.data.size() - 1) && r.address <= s.first + (s.size - 1)) {
        EraseSector(i);
        break;
      }
    }
  }
  if (software) MarkDamaged();
  return true;
}

// Needs a successful BeginImage with the same records, which erased the sectors and filled kept_.
void Flash::FinishImage(const std::vector<ImageRecord>& records, bool software) {
  uint32_t lowest = 0xFFFFFFFF;
  uint32_t highest = 0;
  for (const ImageRecord& r : records) {
    lowest = std::min(lowest, r.address);
    highest = std::max(highest, static_cast<uint32_t>(r.address + r.data.size() - 1));
    std::copy(r.data.begin(), r.data.end(),
              bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(r.address)));
  }
  // Written after the records, so the unit's own bytes win wherever the image covers them.
  for (const Kept& k : kept_) {
    std::copy(k.bytes.begin(), k.bytes.end(),
              bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(k.address)));
  }
  kept_.clear();
  // The boot loader lays an image as a whole: the boot-area sectors it erased are whole.
  BootLoaderProgrammed();
  if (software) {
    // Spans from the lowest to the highest byte whatever the order of the records, gaps included:
    // 16 bytes each at 0x1000 and 0x2000 give 0x1000 to 0x200F.
    area_ = Span{lowest, highest};
    writtenToEnd_ = true;
    // Last, so that the checksums include the kept bytes put back above.
    Seal();
  }
}

// Damage overrules everything. Without an area there is nothing to compare and the caller's answer
// stands; with one, a seal must exist and still match. The area test also makes it valid to
// dereference SoftwareChecks.
bool Flash::SoftwareRuns(bool presentBefore) const {
  if (damaged_) return false;
  if (!area_) return presentBefore;
  return sealed_ && *sealed_ == *SoftwareChecks();
}

}  // namespace sim
