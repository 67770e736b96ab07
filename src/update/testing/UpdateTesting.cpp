#include "update/testing/UpdateTesting.h"

#include <stdlib.h>

#include "catalogue/CatalogueData.h"
#include "protocol/LinkState.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "update/ProgrammingLink.h"
#include "protocol/Window.h"
#include "wire/BigEndian.h"

namespace firmcaster {

namespace update_testing {

void UseLink(Link link) {
  RunLink.SetDuplexComms(link == Link::kDuplex);
  RunLink.SetBufferedProtocol(link == Link::kBuffered);
}

const CatalogueEntry* CatalogueEntryOf(const uint8_t* data) {
  if (data == nullptr) return nullptr;
  for (const CatalogueEntry& e : RunCatalogue().entries) {
    if (e.data == data) return &e;
  }
  return nullptr;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    // The remainder is at most 250, so no byte equals erased 0xFF. With seed 3, byte 0 is 93 and
    // byte 256 is 129.
    b[i] = static_cast<uint8_t>((seed * 31 + i * 7 + (i >> 8)) % 251);
  }
  return b;
}

// The total counts data only, not the 6-byte record heads: two 128-byte records give 256 in an
// image of 280 bytes. A record's length field has 16 bits, so its data must stay within 65535.
Bytes Container(uint32_t start, const std::vector<Record>& records) {
  uint32_t total = 0;
  for (const Record& r : records) total += static_cast<uint32_t>(r.data.size());
  Bytes image(8);
  StoreBigEndianLong(image.data(), start);
  StoreBigEndianLong(image.data() + 4, total);
  for (const Record& r : records) {
    uint8_t head[6];
    StoreBigEndianLong(head, r.address);
    StoreBigEndianWord(head + 4, static_cast<uint16_t>(r.data.size()));
    image.insert(image.end(), head, head + 6);
    image.insert(image.end(), r.data.begin(), r.data.end());
  }
  image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  return image;
}

void UpdateTest::SetUp() {
  UnitsTest::SetUp();
  setenv("TOLVENORSAMPLEDATA", "1", 1);
  unit.mode = sim::UnitMode::kBootLoader;
  record.Mode = modeTolvenorBootLoader;
  record.Address = 5;
  record.CardNumber = unit.cardNumber;
  record.CircuitCode = unit.circuitCode;
  record.SerialNumber = unit.serialNumber;
  record.McuType = unit.mcuType;
  record.BootLoaderVersion = unit.bootLoaderVersion;
  record.BootLoaderRelease = unit.bootLoaderRelease;
  record.BufferSize = unit.bufferSize;
}

void UpdateTest::TearDown() {
  // A test that ended inside a boot loader write leaves no held stops behind.
  CloseBootSectorWindow();
  unsetenv("TOLVENORSAMPLEDATA");
  UnitsTest::TearDown();
}

void UpdateTest::RunningOldSoftware() {
  unit.mode = sim::UnitMode::kSoftware;
  unit.softwareVersion = 605;
  unit.softwareRelease = 0;
  unit.buildIncrement = 1;
  unit.givenSoftwareVersion = 611;
  unit.givenSoftwareRelease = 4;
  unit.bufferSize = 8192;
  unit.programmerBufferSize = 8192;
  RunSettings.YesToPrompts = true;
}

void UpdateTest::Identify() {
  record = Unit{};
  record.Mode = modeTolvenorSoftware;
  record.Address = 5;
  ASSERT_TRUE(ReadUnitInfo(record));
  if (unit.softwareVersion >= 220) {
    ASSERT_TRUE(ReadExtendedInfo(record));
  }
  if (unit.softwareVersion >= 600) {
    ASSERT_TRUE(ReadAdvancedInfo(record));
  }
}

void UpdateTest::RunningProgrammer() {
  unit.mode = sim::UnitMode::kProgrammer;
  record.Mode = modeFlashProgrammer;
}

bool UpdateTest::RamHolds(const std::vector<Record>& records) {
  const sim::RamImage& ram = bus.Direct().Ram();
  for (const Record& r : records) {
    // Checked before the subtraction, which would wrap for an address below ram.base and send the
    // compare outside the buffer.
    if (!ram.Contains(r.address, r.data.size())) return false;
    const size_t at = r.address - ram.base;
    if (!std::equal(r.data.begin(), r.data.end(), ram.bytes.begin() + static_cast<ptrdiff_t>(at))) {
      return false;
    }
  }
  return true;
}

bool UpdateTest::FlashHolds(const std::vector<Record>& records) {
  const sim::Flash& flash = bus.Direct().McuFlash();
  for (const Record& r : records) {
    if (flash.Read(r.address, r.data.size()) != r.data) return false;
  }
  return true;
}

bool UpdateTest::PresetFlash(uint32_t address, const uint8_t* data, size_t count) {
  sim::Flash& flash = bus.Direct().McuFlash();
  const bool done = flash.Program(address, data, count) == sim::Flash::Result::kOk;
  // Starts a new run even after a failed Program, keeping the preset apart from the run under
  // test.
  flash.NewRun();
  return done;
}

bool UpdateTest::WriteRam(uint32_t address, const Bytes& data) {
  return WriteProgrammerBlock(address, data.data(), static_cast<int32_t>(data.size()));
}

}  // namespace update_testing

}  // namespace firmcaster
