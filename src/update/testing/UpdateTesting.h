// The fixture of the update engine's tests: the unit layer's in-memory COM1 whose far end is
// the virtual unit, here a TA1 transmitter (LPC4078) waiting in its boot loader, the program's
// record of that unit, and image containers built from records. What the unit ends up holding
// (RAM, flash) is read from the virtual unit itself. Compiled once, in update_testing
// (testing/UpdateTesting.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue/Catalogue.h"
#include "record/UnitRecord.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace update_testing {

using units_testing::Bytes;

struct Record {
  uint32_t address;
  Bytes data;
};

// How the blocks travel: one at a time, in a duplex window, or as buffered chunks.
enum class Link { kStopAndWait, kDuplex, kBuffered };
// Sets the link flags for it (duplex comms, buffered protocol).
void UseLink(Link link);

// The run catalogue's entry whose bytes are these (nullptr when none is).
const CatalogueEntry* CatalogueEntryOf(const uint8_t* data);

// n bytes that differ from block to block (seed) and from erased flash.
Bytes Pattern(size_t n, uint32_t seed);
// An image container: start address, data total, the records, the end marker.
Bytes Container(uint32_t start, const std::vector<Record>& records);

class UpdateTest : public units_testing::UnitsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The unit runs its flash programmer from the start, as after a download.
  void RunningProgrammer();
  // The unit runs software 6.05 that an update brings to 6.11r04; its buffers take the LARGE
  // programmer's records; the prompts are answered yes.
  void RunningOldSoftware();
  // The program's record of the unit as the identity reads of a run leave it.
  void Identify();
  // Whether the unit's RAM / MCU flash holds every record.
  bool RamHolds(const std::vector<Record>& records);
  bool FlashHolds(const std::vector<Record>& records);
  // Bytes the unit's flash holds before the test's programmer run begins.
  bool PresetFlash(uint32_t address, const uint8_t* data, size_t count);
  // One programmer block into the unit's RAM through the program's own block write.
  bool WriteRam(uint32_t address, const Bytes& data);

  Unit record;  // what the program knows of the unit
};

}  // namespace update_testing

}  // namespace firmcaster
