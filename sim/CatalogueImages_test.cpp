// A direct update of each ARM MCU's unit with the catalogue's own image files (read as data):
// programmer download into RAM, boot loader and software written into MCU flash, and the
// checksum and check word the unit then reports are the ones the catalogue expects. The
// same for the images delivered as update files, and for the example buses that a direct
// update brings to the catalogue's release.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "BusFile.h"
#include "TestBytes.h"
#include "Unit.h"
#include "catalogue/FileChecks.h"

using namespace firmcaster;

namespace sim {
namespace {

using namespace test_bytes;

struct Record {
  uint32_t address;
  Bytes data;
};
struct Image {
  uint32_t start = 0;
  std::vector<Record> records;
  Bytes bytes;  // the container as stored
};

// Reads a big-endian value; the caller makes sure four bytes are there. The casts come before the
// shifts because a plain byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The image container: start (32), data total (32), records (address (32), length (16),
// data), end marker 0xFFFFFFFF.
bool ReadImage(const std::string& path, Image& image) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12) return false;
  image.bytes = bytes;
  image.start = Get32(bytes, 0);
  size_t at = 8;
  while (at + 4 <= bytes.size() && Get32(bytes, at) != 0xFFFFFFFF) {
    const uint32_t address = Get32(bytes, at);
    const size_t length = size_t{bytes[at + 4]} << 8 | bytes[at + 5];
    image.records.push_back({address, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 6 + length))});
    at += 6 + length;
  }
  return !image.records.empty();
}

// Expected checksum and check word by file, from the manifest's software lines.
std::map<std::string, std::pair<uint32_t, uint16_t>> ExpectedChecks() {
  std::map<std::string, std::pair<uint32_t, uint16_t>> checks;
  std::ifstream in(std::string(SIM_CATALOGUE_FOLDER) + "/manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("entry ", 0) != 0) continue;
    // The key is the second field, the file path between the first two separators. Without any
    // separator, first + 3 wraps round to 2, but then the second search finds nothing either and
    // the line is skipped.
    const size_t first = line.find(" | ");
    const size_t second = line.find(" | ", first + 3);
    const size_t checksum = line.find("| checksum ");
    if (first == std::string::npos || second == std::string::npos || checksum == std::string::npos) {
      continue;
    }
    // 11 is the length of "| checksum ", so the stream starts at the checksum digits.
    std::istringstream values(line.substr(checksum + 11));
    std::string sum;
    std::string word;
    std::string checkwordKey;
    // The middle word is the label before the check word; it is read only to get past it.
    values >> sum >> checkwordKey >> word;
    checks[line.substr(first + 3, second - first - 3)] = {
        static_cast<uint32_t>(std::stoul(sum, nullptr, 16)),
        static_cast<uint16_t>(std::stoul(word, nullptr, 16))};
  }
  return checks;
}

// The command code sits at index 3, behind the address, 0x45 and 0x10. Address 1 is the default
// because the boot loader and the programmer answer there.
Bytes Rpc(uint8_t code, const Bytes& data = {}, uint8_t address = 1) {
  return Cat({{address, 0x45, 0x10, code}, data});
}

// Sends a request packet to the unit at a time, checking that the unit frames it at the
// length it has.
std::optional<Bytes> Send(Unit& unit, const Bytes& packet, uint64_t nowMs = 0) {
  const LengthHint hint = unit.RequestLength(packet.data(), packet.size());
  EXPECT_EQ(hint.length, packet.size());
  return unit.Handle(packet, nowMs);
}

// The program's direct update of a unit in its boot loader: the programmer into RAM and
// its start, the boot loader (when given) and the software after its range erase, each
// followed by a programmer restart, then Reset.
void DirectUpdate(Unit& unit, const Image& programmer, const Image* bootLoader,
                  const Image& software) {
  // Records longer than the boot loader's buffer go in pieces of its size.
  const size_t piece = unit.Config().bufferSize;
  for (const Record& r : programmer.records) {
    for (size_t at = 0; at < r.data.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min(piece, r.data.size() - at));
      const uint32_t address = r.address + static_cast<uint32_t>(at);
      const Bytes data(r.data.begin() + static_cast<std::ptrdiff_t>(at),
                       r.data.begin() + static_cast<std::ptrdiff_t>(at + n));
      const std::optional<Bytes> reply =
          n <= 128 ? Send(unit, Rpc(0x20, Cat({W32(address), {static_cast<uint8_t>(n)}, data})))
                   : Send(unit, Rpc(0x24, Cat({W32(address), W16(n), data})));
      ASSERT_TRUE(reply);
      ASSERT_EQ(Bytes(reply->begin() + 8, reply->end()), n <= 128 ? Bytes{uint8_t(n)} : W16(n))
          << "RAM write at " << address;
    }
  }
  ASSERT_TRUE(Send(unit, Rpc(0x22, W32(programmer.start))));
  ASSERT_EQ(unit.Mode(), UnitMode::kProgrammer);
  auto write = [&](const Image& image) {
    for (const Record& r : image.records) {
      const std::optional<Bytes> reply = Send(
          unit, Rpc(0x42, Cat({W32(r.address), W16(static_cast<uint32_t>(r.data.size())), r.data})));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->back(), 0) << "MCU write at " << r.address;
    }
  };
  if (bootLoader != nullptr) {
    write(*bootLoader);
    ASSERT_TRUE(Send(unit, Rpc(0x33)));
  }
  const Record& lastRecord = software.records.back();
  const uint32_t last = lastRecord.address + static_cast<uint32_t>(lastRecord.data.size()) - 1;
  ASSERT_TRUE(Send(unit, Rpc(0x35, Cat({W32(software.records.front().address), W32(last)}))));
  write(software);
  ASSERT_TRUE(Send(unit, Rpc(0x33)));
  ASSERT_TRUE(Send(unit, Rpc(0x32)));
}

// ReadAdvancedInfo's checksum and check word, as sent.
Bytes ReportedChecks(const Bytes& info) { return Bytes(info.begin() + 25, info.begin() + 31); }

// The ARM units and their catalogue files.
struct Case {
  uint8_t mcu;
  uint16_t card;
  uint16_t circuit;
  const char* programmer;
  const char* bootLoader;
  const char* software;
};
const Case kCases[] = {
    {3, 647, 0, "programmers/da1-lpc2478-large-c3.fw", "bootloaders/lpc2478-boot-loader.fw",
     "software/da1-pa1-display-software-lpc2478-build.fw"},
    {4, 648, 6, "programmers/ta1-lpc4078-large-c3.fw", "bootloaders/lpc4078-boot-loader.fw",
     "software/ta1-transmitter-software-lpc4078-build.fw"},
    {5, 648, 0, "programmers/ta1-lpc1768-large-c4.fw",
     "bootloaders/lpc1768-transmitter-boot-loader.fw",
     "software/ta1-transmitter-software-lpc1768-build.fw"},
    {5, 649, 0, "programmers/ra1-lpc1768-c3.fw", "bootloaders/lpc1768-remote-i-o-boot-loader.fw",
     "software/ra1-remote-i-o-unit-software.fw"},
    {6, 659, 0, "programmers/ta3-lpc4337-large-c3.fw",
     "bootloaders/lpc4337-transmitter-boot-loader.fw", "software/ta3-transmitter-software.fw"},
    {6, 653, 0, "programmers/da2-lpc4337-c4.fw", "bootloaders/lpc4337-display-boot-loader.fw",
     "software/da2-pa2-display-software.fw"},
    {7, 647, 6, "programmers/da1-lpc4357-large-c4.fw", "bootloaders/lpc4357-display-boot-loader.fw",
     "software/da1-pa1-display-software-lpc4357-build.fw"},
};

// Reads the catalogue files of a case; false when the folder has not the sample images.
bool ReadCase(const Case& c, Image& programmer, Image& bootLoader, Image& software) {
  const std::string folder = std::string(SIM_CATALOGUE_FOLDER) + "/";
  return ReadImage(folder + c.programmer, programmer) &&
         ReadImage(folder + c.bootLoader, bootLoader) && ReadImage(folder + c.software, software);
}

TEST(CatalogueImages, DirectUpdateReportsTheExpectedChecks) {
  const auto checks = ExpectedChecks();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.software);
    Image programmer;
    Image bootLoader;
    Image software;
    if (!ReadCase(c, programmer, bootLoader, software) || checks.count(c.software) == 0) {
      GTEST_SKIP() << "the catalogue folder has not the sample images";
    }
    UnitConfig config;
    config.mode = UnitMode::kBootLoader;
    config.cardNumber = c.card;
    config.circuitCode = c.circuit;
    config.mcuType = c.mcu;
    config.modbusAddress = 5;
    config.softwareVersion = 608;
    config.givenSoftwareVersion = 611;
    config.bufferSize = 8192;
    config.programmerBufferSize = 8192;
    config.rates = {115200};
    config.restartMs = 10;
    Unit unit(config, true, 0);
    DirectUpdate(unit, programmer, &bootLoader, software);
    unit.Advance(10);
    ASSERT_EQ(unit.Mode(), UnitMode::kSoftware);

    const std::optional<Bytes> info = unit.Handle(Rpc(0x14, {}, 5), 10);
    ASSERT_TRUE(info);
    const auto& [checksum, checkWord] = checks.at(c.software);
    EXPECT_EQ(ReportedChecks(*info), Cat({W32(checksum), W16(checkWord)}));
    EXPECT_EQ(unit.McuFlash().Read(bootLoader.records.front().address,
                                   bootLoader.records.front().data.size()),
              bootLoader.records.front().data);
  }
}

// The boot loader and software placed as update files 258 and 259 (each container followed
// by its 32-bit checksum, most significant byte first) and applied at the next start.
TEST(CatalogueImages, UpdateFilesReportTheExpectedChecks) {
  const auto checks = ExpectedChecks();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.software);
    Image programmer;
    Image bootLoader;
    Image software;
    if (!ReadCase(c, programmer, bootLoader, software) || checks.count(c.software) == 0) {
      GTEST_SKIP() << "the catalogue folder has not the sample images";
    }
    UnitConfig config;
    config.cardNumber = c.card;
    config.circuitCode = c.circuit;
    config.mcuType = c.mcu;
    config.modbusAddress = 5;
    config.unitFlags = 0x01;
    config.softwareVersion = 605;
    config.givenSoftwareVersion = 611;
    config.givenSoftwareRelease = 4;
    config.bootLoaderRelease = 18;
    config.restartMs = 10;
    const McuLayout& layout = *FindMcuLayout(c.mcu);
    const Bytes backup(layout.backupLength, 0x5A);
    config.backupFields = backup;
    Unit unit(config, true, 0);
    auto place = [&](uint16_t number, const Bytes& container) {
      unit.Files().Files().Create(1, number).data =
          Cat({container, W32(Fletcher32(container.data(), container.size()))});
    };
    place(258, bootLoader.bytes);
    place(259, software.bytes);
    ASSERT_TRUE(Send(unit, Rpc(0x32, {}, 5)));
    // The files take their time (2 ms per KiB), then the restart.
    uint64_t now = 0;
    while (!unit.Online() && now < 10000) unit.Advance(now += 10);
    ASSERT_EQ(unit.Mode(), UnitMode::kSoftware);

    const std::optional<Bytes> info = Send(unit, Rpc(0x14, {}, 5), now);
    ASSERT_TRUE(info);
    const auto& [checksum, checkWord] = checks.at(c.software);
    EXPECT_EQ(ReportedChecks(*info), Cat({W32(checksum), W16(checkWord)}));
    EXPECT_EQ(Get32(*info, 15) >> 8, 0x02630400u >> 8);  // 6.11 (0x0263), release 4
    EXPECT_EQ((*info)[8], 23);                           // boot loader release
    EXPECT_EQ((*info)[39] & 0x05, 0);                    // software present, check passed
    for (const Record& r : bootLoader.records) {
      EXPECT_EQ(unit.McuFlash().Read(r.address, r.data.size()), r.data);
    }
    EXPECT_EQ(unit.McuFlash().Read(layout.backupFirst, backup.size()), backup);
    EXPECT_EQ(unit.Files().Files().Find(1, 258), nullptr);
    EXPECT_EQ(unit.Files().Files().Find(1, 259), nullptr);
  }
}

// The example buses that a direct update must bring to 6.11r04: found in their software,
// sent into their boot loader, updated with the catalogue's programmer, software and (for
// the old display, forced) boot loader.
TEST(CatalogueImages, ExampleBusesReachTheCatalogueRelease) {
  struct Example {
    const char* bus;
    const char* programmer;
    const char* bootLoader;  // null: the boot loader is already at release 23
    const char* software;
  };
  const Example examples[] = {
      {"ta1-605.bus", "programmers/ta1-lpc4078-large-c3.fw", nullptr,
       "software/ta1-transmitter-software-lpc4078-build.fw"},
      {"da1-old.bus", "programmers/da1-lpc2478-large-c3.fw", "bootloaders/lpc2478-boot-loader.fw",
       "software/da1-pa1-display-software-lpc2478-build.fw"},
  };
  const auto checks = ExpectedChecks();
  const std::string folder = std::string(SIM_CATALOGUE_FOLDER) + "/";
  for (const Example& e : examples) {
    SCOPED_TRACE(e.bus);
    Image programmer;
    Image bootLoader;
    Image software;
    if (!ReadImage(folder + e.programmer, programmer) || !ReadImage(folder + e.software, software) ||
        (e.bootLoader != nullptr && !ReadImage(folder + e.bootLoader, bootLoader)) ||
        checks.count(e.software) == 0) {
      GTEST_SKIP() << "the catalogue folder has not the sample images";
    }
    Bus bus;
    std::string error;
    ASSERT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/" + e.bus, bus, error)) << error;
    ASSERT_TRUE(FinishBus(bus, error)) << error;
    const uint8_t id = bus.unit.Id();
    Unit unit(bus.unit, true, 0);
    const Bytes record = unit.McuFlash().MainRecord();
    ASSERT_TRUE(Send(unit, Rpc(0x11, {}, id)));
    unit.Advance(bus.unit.bootDelayMs);
    ASSERT_EQ(unit.Mode(), UnitMode::kBootLoader);
    DirectUpdate(unit, programmer, e.bootLoader != nullptr ? &bootLoader : nullptr, software);
    const uint64_t back = bus.unit.bootDelayMs + bus.unit.restartMs;
    unit.Advance(back);
    ASSERT_EQ(unit.Mode(), UnitMode::kSoftware);

    const std::optional<Bytes> info = Send(unit, Rpc(0x14, {}, id), back);
    ASSERT_TRUE(info);
    const auto& [checksum, checkWord] = checks.at(e.software);
    EXPECT_EQ(ReportedChecks(*info), Cat({W32(checksum), W16(checkWord)}));
    EXPECT_EQ(Get32(*info, 15) >> 8, 0x02630400u >> 8);  // 6.11, release 4
    EXPECT_EQ((*info)[8], 23);                           // boot loader release
    EXPECT_EQ(unit.McuFlash().MainRecord(), record);
  }
}

}  // namespace
}  // namespace sim
