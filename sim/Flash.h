// The MCU flash of a simulated unit, per MCU type: its sectors, erased bytes 0xFF, the rule
// that only erased bytes can be programmed, the boot-area sectors that are erased by their
// first write in a programmer run, the manufacturing record kept as a main and a secondary
// copy, and the software area whose checksums the boot loader reports and checks at start.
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
  // Erases every sector the range touches; the number of bytes erased (0: not in flash).
  size_t EraseRange(uint32_t first, uint32_t last);
  // A new programmer run: boot-area sectors count as unwritten again.
  void NewRun() { bootSectorsWritten_.assign(sectors_.size(), false); }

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

  // The software area: set by a range erase (the range a software image covers). Before
  // any, the unit's flash content is not modelled and the bus file's values stand.
  struct Span {
    uint32_t first;
    uint32_t last;
  };
  std::optional<Span> SoftwareArea() const { return area_; }
  // The checksum rule over the software area as it is now.
  std::optional<FlashCheckValues> SoftwareChecks() const;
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
  std::optional<Span> area_;
  std::optional<FlashCheckValues> sealed_;
  bool writtenToEnd_ = false;
  bool damaged_ = false;
};

}  // namespace sim
