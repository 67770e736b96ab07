// The MCU flash of a simulated unit, per MCU type: its sectors, erased bytes 0xFF, the rule
// that only erased bytes can be programmed, the boot-area sectors that are erased by their
// first write in a programmer run, the manufacturing record kept as a main and a secondary
// copy, the software area whose checksums the boot loader reports and checks at start, and
// whether the boot loader itself is whole (an erased boot sector not yet rewritten is not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "McuLayout.h"
#include "UpdateFiles.h"
#include "catalogue/FlashCheckValues.h"

namespace sim {


// The boot area: the sectors that start in the first 16 KiB of the flash bank, where the
// boot loader lives.
constexpr uint32_t kBootAreaSize = 0x4000;

// The manufacturing-fields record: 40 bytes (serial number (32), product number (16), 32
// bytes of fields, CRC-16/MODBUS of the 38 bytes before it, big-endian).
constexpr size_t kManufacturingRecordSize = 40;
bool ManufacturingRecordValid(const std::vector<uint8_t>& record);
uint32_t ManufacturingRecordSerial(const std::vector<uint8_t>& record);
// A record with a good CRC for the given fields (tests and bus files build them this way).
std::vector<uint8_t> MakeManufacturingRecord(uint32_t serial, uint16_t product,
                                             const std::vector<uint8_t>& fields);

class Flash {
 public:
  enum class Result : uint8_t {
    kOk = 0x00,
    kNotErased = 0x01,  // a byte to be programmed was not erased: the hardware-failure status
    kOutside = 0x02,    // the range is not in the flash
  };

  // Erased flash of the MCU type; an MCU without a layout has no flash at all.
  explicit Flash(uint8_t mcuType);

  bool Present() const { return layout_ != nullptr; }
  const McuLayout* Layout() const { return layout_; }
  bool Contains(uint32_t address, size_t count) const;
  uint8_t At(uint32_t address) const;  // 0xFF outside the flash
  std::vector<uint8_t> Read(uint32_t address, size_t count) const;

  // Programs bytes. Every byte must be erased, except in a boot-area sector not yet written
  // in this programmer run: the first write into such a sector erases it first, as the
  // parts do. Nothing is written when the result is not kOk.
  Result Program(uint32_t address, const uint8_t* data, size_t count);
  // Bytes whose programming the power cut short: erased again, as they were before it.
  void Unprogram(uint32_t address, size_t count);
  // Erases every sector the range touches; the number of bytes erased (0: not in flash).
  size_t EraseRange(uint32_t first, uint32_t last);
  // A new programmer run: boot-area sectors count as unwritten again.
  void NewRun() { bootSectorsWritten_.assign(sectors_.size(), false); }

  // The boot loader. A boot-area sector that is erased (by its first write in a run, a
  // range erase or an image being applied) holds no whole boot loader until it has been
  // written again and the write is declared finished; until then the part starts nothing.
  bool BootLoaderWhole() const;
  // A programmer run that wrote the boot area finished with no failed write: the erased
  // boot-area sectors count as whole again when each holds programmed bytes outside the
  // backup area (a sector holding only backup fields has no boot loader code). True when
  // the boot loader is whole now.
  bool FinishBootLoaderWrite();
  // The chip's own serial programming wrote a whole boot loader.
  void BootLoaderProgrammed();
  // Whether the first sector of the bank is erased (an LPC part then starts its serial
  // programming mode instead of the code there).
  bool FirstSectorBlank() const;
  // The backup area's bytes (empty for an MCU without one); `Fill` lays bytes at its start.
  std::vector<uint8_t> BackupArea() const;
  void FillBackupArea(const std::vector<uint8_t>& bytes);

  // The sector that holds an address (index), or -1.
  int SectorOf(uint32_t address) const;
  bool InBootArea(uint32_t address) const;

  // Manufacturing record copies: the main copy at the start of the last sector, the
  // secondary copy in the middle of it (the one information sector of the part).
  uint32_t MainRecordAddress() const;
  uint32_t SecondaryRecordAddress() const;
  std::vector<uint8_t> MainRecord() const;
  std::vector<uint8_t> SecondaryRecord() const;
  // Rewrites both copies (erase the sector, program both); false when the MCU has no flash.
  bool WriteRecords(const std::vector<uint8_t>& main, const std::vector<uint8_t>& secondary);
  // The three steps of a rewrite, for a unit that takes them one after the other: the
  // sector erased, then the main copy, then the secondary copy programmed.
  void EraseRecordSector();
  void ProgramMainRecord(const std::vector<uint8_t>& record);
  void ProgramSecondaryRecord(const std::vector<uint8_t>& record);
  // The size of the sector that holds both copies (0 without flash).
  uint32_t RecordSectorSize() const { return sectors_.empty() ? 0 : sectors_.back().size; }

  // The software area: set by a range erase (the range a software image covers). Before
  // any, the unit's flash content is not modelled and the bus file's values stand.
  struct Span {
    uint32_t first;
    uint32_t last;
  };
  std::optional<Span> SoftwareArea() const { return area_; }
  // The checksum rule over the software area as it is now.
  std::optional<firmcaster::FlashCheckValues> SoftwareChecks() const;
  // Whether the last byte of the software area has been programmed since the range erase.
  bool SoftwareWrittenToEnd() const { return writtenToEnd_; }
  // The programmer finished the software: the checks of the area are stored as the ones
  // the boot loader expects (a real programmer writes them beside the software).
  void Seal();
  // A write was interrupted or failed: the boot loader will not start the software.
  // Only a new range erase and a write to the area's end make it sealable again.
  void MarkDamaged() {
    damaged_ = true;
    writtenToEnd_ = false;
  }
  // Whether the boot loader finds runnable software: nothing damaged and, when the area is
  // known, its checks equal the stored ones. `presentBefore` is the bus file's answer for a
  // flash that was never programmed here.
  bool SoftwareRuns(bool presentBefore) const;
  // Whether programming here has decided the software's state (a range erase or damage).
  bool SoftwareModelled() const { return area_.has_value() || damaged_; }

  // The boot loader applies an image of an update file: every sector the records touch is
  // erased and the records are programmed in stored order (a later record over an earlier
  // one), while the backup area and the last sector (the manufacturing record) keep their
  // bytes. With `software` the records' span, from the lowest address to the last byte
  // written, becomes the software area and its checks are stored, as after a finished
  // direct update. False, with nothing changed, when a record is not inside the flash.
  bool ApplyImage(const std::vector<ImageRecord>& records, bool software);
  // ApplyImage in two steps, for a unit whose power can go in between: BeginImage erases
  // what the records touch (the software, when `software`, is damaged from then on; an
  // erased boot-area sector holds no boot loader) and keeps the backup area and the record
  // sector in RAM; FinishImage programs the records and puts the kept bytes back. A power
  // cut between them leaves the erased sectors erased and the kept bytes lost where the
  // erase took them. BeginImage is false, with nothing changed, when a record is not
  // inside the flash.
  bool BeginImage(const std::vector<ImageRecord>& records, bool software);
  void FinishImage(const std::vector<ImageRecord>& records, bool software);

 private:
  size_t Offset(uint32_t address) const { return address - layout_->flashBase; }
  void EraseSector(size_t index);

  const McuLayout* layout_;
  std::vector<uint8_t> bytes_;
  struct Sector {
    uint32_t first;
    uint32_t size;
  };
  std::vector<Sector> sectors_;
  std::vector<bool> bootSectorsWritten_;
  // Boot-area sectors erased and not yet declared rewritten, and whether each has been
  // programmed outside the backup area since.
  std::vector<bool> bootPending_;
  std::vector<bool> bootCode_;
  // What BeginImage kept in RAM for FinishImage.
  struct Kept {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<Kept> kept_;
  void MarkErased(size_t index);
  void NoteProgrammed(uint32_t address, size_t count);
  std::optional<Span> area_;
  std::optional<firmcaster::FlashCheckValues> sealed_;
  bool writtenToEnd_ = false;
  bool damaged_ = false;
};

}  // namespace sim
