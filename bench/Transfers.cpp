#include "Transfers.h"

#include <algorithm>
#include <string>

#include "catalogue/CatalogueTables.h"
#include "files/FileTransfer.h"
#include "files/RemoteFileAccess.h"
#include "protocol/LinkState.h"
#include "protocol/Window.h"
#include "shell/RunSettings.h"
#include "update/McuFlash.h"
#include "wire/BigEndian.h"

using namespace firmcaster;

namespace bench {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImageStart = 0x10000;
constexpr uint32_t kRam = 0x10000000;  // LPC4078: 64 KiB of RAM from here
constexpr uint32_t kRamBytes = 0x10000;
constexpr uint32_t kLarge = 8192;  // a LARGE record
constexpr uint32_t kSmall = 128;   // a windowed block
constexpr uint8_t kUnitId = 5;
constexpr uint8_t kRemoteId = 3;
constexpr uint16_t kSoftwareUpdateFile = 259;  // where a software update file goes
constexpr uint16_t kWrittenFile = 0x0010;
constexpr uint16_t kReadFile = 0x0011;

// Bytes that differ from block to block and from erased flash.
Bytes Pattern(uint32_t n, uint32_t seed) {
  Bytes bytes(n);
  for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed + (i >> 8)) % 251);
  return bytes;
}

// A TA1 transmitter (LPC4078) listening at the rate in the given program.
sim::UnitConfig BenchUnit(sim::UnitMode mode, int32_t rate, uint16_t buffer) {
  sim::UnitConfig unit;
  unit.name = "bench unit";
  unit.cardNumber = 648;
  unit.circuitCode = 6;
  unit.mcuType = kMcuLpc4078;
  unit.mode = mode;
  unit.modbusAddress = kUnitId;
  unit.softwareVersion = 611;
  unit.rate = static_cast<uint32_t>(rate);
  unit.bootRate = static_cast<uint32_t>(rate);
  unit.bufferSize = buffer;
  unit.programmerBufferSize = buffer;
  return unit;
}

// The program's record of that unit.
Unit RecordOf(const sim::UnitConfig& config, int16_t mode) {
  Unit record;
  record.Mode = mode;
  record.Address = mode == modeTolvenorSoftware ? config.Id() : 1;
  record.McuType = config.mcuType;
  record.CardNumber = config.cardNumber;
  record.CircuitCode = config.circuitCode;
  record.SoftwareVersion = config.softwareVersion;
  record.BootLoaderVersion = 3;
  record.BootLoaderRelease = config.bootLoaderRelease;
  record.BufferSize = config.bufferSize;
  return record;
}

// An image container of records of `record` bytes from kImageStart.
Bytes Image(const Bytes& data, uint32_t record) {
  const uint32_t bytes = static_cast<uint32_t>(data.size());
  Bytes image(8);
  StoreBigEndianLong(image.data(), kImageStart);
  StoreBigEndianLong(image.data() + 4, bytes);
  for (uint32_t at = 0; at < bytes; at += record) {
    const uint32_t n = std::min(record, bytes - at);
    uint8_t head[6];
    StoreBigEndianLong(head, kImageStart + at);
    StoreBigEndianWord(head + 4, static_cast<uint16_t>(n));
    image.insert(image.end(), head, head + 6);
    image.insert(image.end(), data.begin() + at, data.begin() + at + n);
  }
  image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  return image;
}

// Frame sizes, each with its CRC (and the length header of a file frame).
//   MCU write 0x42: head 4, address 4, length 2 | echo 4, address 4, length 2, result
//   MCU write 0x40: head 4, address 4, count 1  | echo 4, address 4, count 1, result
//   MCU block 0x41: head 4, sequence 2, address 4, count 1 | echo 4, sequence 2, address 4,
//                   one byte, result
//   programmer 0x24: head 4, address 4, length 2 | echo 4, address 4, length 2
//   programmer 0x20: head 4, address 4, count 1 | echo 4, address 4, count 1
//   file block 'H': length header 2, address, 'H', form, '2', drive, file 2, offset 4,
//                   length 1 | address, 'G', '3', drive, file 2, offset 4, length, result
//   read-ahead 'G' '0': length header 2, address, 'G', '0', drive, file 2, offset 4, count |
//                   address, 'G', '1', drive, file 2, offset 4, count, data
//   strings 0x59: head 4, offset 4, length 1 | echo 4, offset 4, length 1, status
constexpr uint32_t kCrc = 2;

// A way of carrying the blocks: record size, window or not, and the bytes of a request's head
// and of its acknowledgement.
struct Mode {
  const char* name;
  uint32_t record;
  bool duplex;
  uint32_t head;
  uint32_t ack;
};

}  // namespace

std::vector<Row> McuWriteRows(int32_t rate, uint32_t payload) {
  const Mode modes[] = {
      {"MCU flash, LARGE records, stop-and-wait", kLarge, false, 10 + kCrc, 11 + kCrc},
      {"MCU flash, 128-byte duplex, window 8", kSmall, true, 11 + kCrc, 12 + kCrc},
      {"MCU flash, 128-byte stop-and-wait", kSmall, false, 9 + kCrc, 10 + kCrc},
  };
  const Bytes data = Pattern(payload, 3);
  std::vector<Row> rows;
  for (const Mode& mode : modes) {
    const uint16_t buffer = static_cast<uint16_t>(mode.record);
    PacedRun run(BenchUnit(sim::UnitMode::kProgrammer, rate, buffer), rate);
    Row row{mode.name, rate, payload, {}, 0};
    if (run.Open(rate)) {
      RunLink.SetDuplexComms(mode.duplex);
      Unit record = RecordOf(run.TheUnit().Config(), modeFlashProgrammer);
      const Bytes image = Image(data, mode.record);
      row.measured = run.Measure([&] {
        return ProgramMcuFlash(record, image.data(), image.size(), nullptr) &&
               run.TheUnit().McuFlash().Read(kImageStart, payload) == data;
      });
    }
    row.boundSeconds = mode.duplex
                           ? WindowSeconds(payload, mode.record, mode.head, mode.ack, rate)
                           : StopAndWaitSeconds(payload, mode.record, mode.head, mode.ack, rate);
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> ProgrammerRows(int32_t rate, uint32_t payload) {
  const Mode modes[] = {
      {"programmer, LARGE records, stop-and-wait", kLarge, false, 10 + kCrc, 10 + kCrc},
      {"programmer, 128-byte duplex, window 8", kSmall, true, 9 + kCrc, 9 + kCrc},
      {"programmer, 128-byte stop-and-wait", kSmall, false, 9 + kCrc, 9 + kCrc},
  };
  // A programmer runs in RAM: the payload is kept to what the RAM holds.
  const uint32_t bytes = std::min(payload, kRamBytes / 2);
  const Bytes data = Pattern(bytes, 5);
  std::vector<Row> rows;
  for (const Mode& mode : modes) {
    PacedRun run(BenchUnit(sim::UnitMode::kBootLoader, rate, static_cast<uint16_t>(mode.record)),
                 rate);
    Row row{mode.name, rate, bytes, {}, 0};
    if (run.Open(rate)) {
      RunLink.SetDuplexComms(mode.duplex);
      row.measured = run.Measure([&] {
        for (uint32_t at = 0; at < bytes; at += mode.record) {
          const int32_t n = static_cast<int32_t>(std::min(mode.record, bytes - at));
          if (!WriteProgrammerBlock(kRam + at, data.data() + at, n)) return false;
        }
        if (!DrainProgrammerBlocks()) return false;
        const sim::RamImage& ram = run.TheUnit().Ram();
        return ram.Contains(kRam, bytes) &&
               std::equal(data.begin(), data.end(), ram.bytes.begin() + (kRam - ram.base));
      });
    }
    row.boundSeconds = mode.duplex
                           ? WindowSeconds(bytes, mode.record, mode.head, mode.ack, rate)
                           : StopAndWaitSeconds(bytes, mode.record, mode.head, mode.ack, rate);
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> FileRows(int32_t rate, uint32_t payload) {
  constexpr uint32_t kWriteHead = 14 + kCrc;
  constexpr uint32_t kWriteAck = 12 + kCrc;
  const Bytes data = Pattern(payload, 7);
  std::vector<Row> rows;

  // Written through the file window, with 8 blocks in flight and with one.
  for (const int window : {8, 1}) {
    PacedRun run(BenchUnit(sim::UnitMode::kSoftware, rate, 1024), rate);
    Row row{window == 8 ? "file write, window 8" : "file write, one block at a time",
            rate,
            payload,
            {},
            0};
    if (run.Open(rate)) {
      RunLink.LongFramesAllowed = true;  // as the search leaves it for software 6.04 and later
      const Unit record = RecordOf(run.TheUnit().Config(), modeTolvenorSoftware);
      row.measured = run.Measure([&] {
        SetWindowLimit(WindowRing::kFileBlocks, window);
        if (!WriteUnitFile(record, kUnitFileDrive, kWrittenFile, data.data(), payload, false)) {
          return false;
        }
        const sim::SimFile* held = run.TheUnit().Files().Files().Find(kUnitFileDrive, kWrittenFile);
        return held != nullptr && held->data == data;
      });
    }
    row.boundSeconds = window == 8
                           ? WindowSeconds(payload, kSmall, kWriteHead, kWriteAck, rate)
                           : StopAndWaitSeconds(payload, kSmall, kWriteHead, kWriteAck, rate);
    rows.push_back(row);
  }

  // Read back with read-ahead, as log extraction reads: the replies carry the data, so the
  // bound is the replies back to back after the first request and its turnaround.
  {
    sim::UnitConfig config = BenchUnit(sim::UnitMode::kSoftware, rate, 1024);
    config.files.push_back(sim::FileSpec{kUnitFileDrive, kReadFile, sim::SimFile{data, {}}});
    PacedRun run(config, rate);
    Row row{"file read, read-ahead 8", rate, payload, {}, 0};
    if (run.Open(rate)) {
      row.measured = run.Measure([&] {
        uint8_t result = 0xFF;
        if (!OpenFile(kUnitId, kUnitFileDrive, kReadFile, false, result) || result != 0) {
          return false;
        }
        Bytes got;
        uint8_t buffer[kFileBlockSize];
        while (got.size() < payload) {
          int32_t count = kFileBlockSize;
          if (!ReadFileRemote(kUnitId, kUnitFileDrive, kReadFile, static_cast<uint32_t>(got.size()),
                              buffer, count) ||
              count <= 0) {
            return false;
          }
          got.insert(got.end(), buffer, buffer + count);
        }
        return CloseFile(kUnitId, kUnitFileDrive, kReadFile, result) && result == 0 && got == data;
      });
    }
    const double blocks = (payload + kSmall - 1) / kSmall;
    row.boundSeconds =
        (13 + kCrc + (11 + kCrc) * blocks + payload) * ByteSeconds(rate) + TurnaroundSeconds();
    rows.push_back(row);
  }

  // An update file for a remote unit, through the unit on the port (window of 8, long
  // frames: both run software 6.05).
  {
    sim::Bus bus;
    bus.unit = BenchUnit(sim::UnitMode::kSoftware, rate, 1024);
    bus.unit.softwareVersion = 605;
    sim::UnitConfig remote = BenchUnit(sim::UnitMode::kSoftware, rate, 1024);
    remote.name = "bench remote";
    remote.modbusAddress = kRemoteId;
    remote.softwareVersion = 605;
    remote.unitFlags = 0x01;  // takes update files
    bus.remotes.push_back(remote);
    PacedRun run(bus, rate);
    Row row{"update file to a remote unit, window 8", rate, payload, {}, 0};
    if (run.Open(rate)) {
      RunLink.LongFramesAllowed = true;
      const Unit record = RecordOf(remote, modeTolvenorSoftware);
      row.measured = run.Measure([&] {
        if (!SendUpdateFile(record, kUnitFileDrive, kSoftwareUpdateFile, data.data(), payload,
                            kTrailerChecksum)) {
          return false;
        }
        const sim::SimFile* held = run.Port().Line().RemoteUnit(0).Files().Files().Find(
            kUnitFileDrive, kSoftwareUpdateFile);
        return held != nullptr && held->data.size() == payload + 4 &&
               std::equal(data.begin(), data.end(), held->data.begin());
      });
    }
    // The data and the 4-byte checksum trailer, which goes as a block of its own.
    row.boundSeconds = WindowSeconds(payload, kSmall, kWriteHead, kWriteAck, rate) +
                       (kWriteHead + 4) * ByteSeconds(rate);
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> StringsRows(int32_t rate, uint32_t payload) {
  constexpr uint32_t kHead = 9 + kCrc;
  constexpr uint32_t kAck = 10 + kCrc;
  // The strings file lives in the 128 KiB EEPROM: header (size, second word, "ST", check
  // word) and strings.
  const uint32_t bytes = std::min<uint32_t>(payload, 96 * 1024);
  Bytes file = Pattern(bytes, 11);
  StoreBigEndianLong(file.data(), bytes);
  StoreBigEndianLong(file.data() + 4, 0x02620003);
  StoreBigEndianWord(file.data() + 8, kStringsMagic);
  StoreBigEndianWord(file.data() + 10, 0x1234);
  std::vector<Row> rows;
  for (const bool duplex : {true, false}) {
    PacedRun run(BenchUnit(sim::UnitMode::kProgrammer, rate, 1024), rate);
    Row row{duplex ? "strings file, duplex, window 8" : "strings file, stop-and-wait",
            rate,
            bytes,
            {},
            0};
    if (run.Open(rate)) {
      RunLink.SetDuplexComms(duplex);
      const Unit record = RecordOf(run.TheUnit().Config(), modeFlashProgrammer);
      row.measured = run.Measure([&] {
        bool large = false;
        if (!UpdateStringsFile(record, true, file.data(), bytes, large) || !large) return false;
        const Bytes& held = run.TheUnit().Eeprom().Bytes();
        return held.size() >= bytes && std::equal(file.begin(), file.end(), held.begin());
      });
    }
    // The first block goes twice: erased first, so that a cut-off write leaves no valid
    // header, and written last.
    const double blocks = (bytes + kSmall - 1) / kSmall + 1.0;
    const double sent = bytes + kSmall + blocks * kHead;
    row.boundSeconds =
        duplex ? (sent + kAck) * ByteSeconds(rate) + TurnaroundSeconds()
               : (sent + blocks * kAck) * ByteSeconds(rate) + blocks * TurnaroundSeconds();
    rows.push_back(row);
  }
  return rows;
}

}  // namespace bench
