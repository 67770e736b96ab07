// A boot loader renewal interrupted in the unit's boot sector, on an LPC1768 and an LPC4357
// unit that hold real backup fields: a power cut, SIGINT, SIGTERM, SIGHUP or the port going
// away after the first boot-sector block, between the backup blocks and after the
// write-back. Judged by what the unit holds and what is on the computer:
// - the copy of the unit's fields is on the computer, whole, before the first block goes out;
// - a stop is honoured once the boot sector is whole again ("-- stopped", the fields in the
//   unit); after the operator turns the unit off and on, the next run leaves the unit exactly
//   as a clean run does;
// - a power cut, or a pulled adapter and then the operator's power cycle, leaves the boot
//   sector half written: the unit starts nothing, and no run can reach it. Once its boot
//   loader has been programmed again (a service bench: the unit comes back in its boot
//   loader, which reports no serial number, with its area as the cut left it), the next run
//   leaves it exactly as a clean run does, backup fields included: it writes the copy back
//   when the area was lost, says so, and has the record checked against the unit's own
//   serial number.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Faults.h"
#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::JobResult;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;
using Bytes = std::vector<uint8_t>;

// A unit whose boot loader (release 21) a direct update with -l renews, with its software.
struct UnitKind {
  const char* name;
  std::string bus;
  uint16_t card;
  uint32_t serial;
  uint32_t backupFirst;
  size_t backupLength;
};

std::string TransmitterLpc1768() {
  return "[unit]\n"
         "name = TA1 transmitter\n"
         "card = 648\n"
         "circuit = 5\n"  // circuits up to 5 carry an LPC1768
         "variant = B2\n"
         "product = 1234\n"
         "software = 6.05r02\n"
         "given_software = 6.11r04\n"
         "build_increment = 1\n"
         "build_time = 2022-06-21 14:10:00\n"
         "serial = 100605\n"
         "modbus = 5\n"
         "info = \"Silo 4 load cells\"\n"
         "boot_version = 3\n"
         "boot_release = 21\n"
         "given_boot_release = 23\n"
         "boot_flags = 0x02\n"
         "buffer_size = 8192\n"
         "programmer_buffer_size = 8192\n"
         "checksum = 0x3C6D0605\n"
         "check_word = 0x0605\n"
         "manufacturing = record 100605 1234 \"Silo 4 load cells\"\n"
         "backup = \"cal zero=41210 span=3000.0 kg\" zeros 2 pattern 225\n"  // all 256 bytes
         "rate = 19200\n"
         "boot_rate = 9600\n"
         "restart_ms = 300\n";
}

std::string DisplayLpc4357() {
  return "[unit]\n"
         "name = DA1 display\n"
         "card = 647\n"
         "circuit = 6\n"  // circuits from 6 on carry an LPC4357
         "variant = A1\n"
         "product = 647\n"
         "software = 6.05r01\n"
         "given_software = 6.11r04\n"
         "build_increment = 1\n"
         "build_time = 2023-02-11 08:30:00\n"
         "serial = 647605\n"
         "modbus = 4\n"
         "info = \"Packing display\"\n"
         "boot_version = 3\n"
         "boot_release = 21\n"
         "given_boot_release = 23\n"
         "boot_flags = 0x02\n"
         "buffer_size = 8192\n"
         "programmer_buffer_size = 8192\n"
         "checksum = 0x05205200\n"
         "check_word = 0x0520\n"
         "manufacturing = record 647605 647 \"Packing display\"\n"
         "backup = \"display contrast=7 lang=2 tare=0.5 kg\" zeros 8 pattern 467\n"  // all 512
         "rate = 19200\n"
         "boot_rate = 9600\n"
         "restart_ms = 300\n";
}

const UnitKind kUnits[] = {
    {"Lpc1768", TransmitterLpc1768(), 648, 100605, 0x300, 256},
    {"Lpc4357", DisplayLpc4357(), 647, 647605, 0x1A000400, 512},
};

const std::vector<std::string> kArgs = {"-f", "-y", "-l"};

// How far the boot loader write has come, told by what the backup area holds: the first
// block erases the boot sector (the area reads erased), the backup blocks bring the fields
// back one block after the other. Each point holds the write there with a late reply (well
// inside the program's reply limit) while the interruption comes.
struct Point {
  const char* name;
  const char* hold;  // the fault rule that holds the write at the point
  enum { kAfterFirstBlock, kBetweenBackupBlocks, kAfterWriteBack } at;
};

const Point kPoints[] = {
    {"AfterTheFirstBootSectorBlock", "late on 0x42 times 1 value 700", Point::kAfterFirstBlock},
    {"BetweenTheBackupBlocks", "late on 0x50 value 700", Point::kBetweenBackupBlocks},
    {"AfterTheWriteBack", "late on 0x50 value 700", Point::kAfterWriteBack},
};

enum class Cut { kPowerCut, kSigint, kSigterm, kSighup, kPortGone };

struct Interruption {
  const char* name;
  Cut cut;
};

const Interruption kInterruptions[] = {
    {"PowerCut", Cut::kPowerCut}, {"SIGINT", Cut::kSigint},     {"SIGTERM", Cut::kSigterm},
    {"SIGHUP", Cut::kSighup},     {"PortGone", Cut::kPortGone},
};

struct Cell {
  const UnitKind* unit;
  const Point* point;
  const Interruption* interruption;
};

void PrintTo(const Cell& cell, std::ostream* out) {
  *out << cell.unit->name << " " << cell.point->name << " " << cell.interruption->name;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const UnitKind& unit : kUnits) {
    for (const Point& point : kPoints) {
      for (const Interruption& interruption : kInterruptions) {
        cells.push_back({&unit, &point, &interruption});
      }
    }
  }
  return cells;
}

bool Erased(const Bytes& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0xFF) return false;
  }
  return true;
}

// The unit after a service bench programmed its boot loader again: in its boot loader, its
// backup area as the interruption left it.
std::string BenchBus(const UnitKind& kind, const Bytes& area) {
  std::string bus = kind.bus;
  const size_t backup = bus.find("backup = ");
  const size_t end = bus.find('\n', backup);
  bus.replace(backup, end - backup, "backup = hex " + e2e::Hex(area));
  return bus.replace(bus.find("[unit]\n") + 7, 0, "mode = boot\n");
}

// The clean run of the unit's update, once per unit kind.
const JobResult& Clean(const UnitKind& kind) {
  static std::map<const UnitKind*, JobResult> results;
  auto it = results.find(&kind);
  if (it != results.end()) return it->second;
  Sandbox box;
  e2e::PrepareSandbox(box);
  VirtualUnit unit(box, e2e::BusFromText(kind.bus));
  std::string error;
  EXPECT_TRUE(unit.Start(&error)) << error;
  const RunResult r = box.Run(kArgs, "", 100000);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Success")) << r.out;
  return results.emplace(&kind, e2e::ResultOf(box, unit)).first->second;
}

// Waits until the flash shows the point: the boot loader's first record at the bank's start
// and the area erased with it, then (for the later points) the area's first block or all of
// it written back. False after the time limit.
bool AwaitPoint(VirtualUnit& unit, const UnitKind& kind, const Point& point, const Bytes& fields) {
  const uint32_t bank = kind.backupFirst & 0xFF000000u;
  return e2e::WaitUntil(
      [&] {
        const Bytes start = unit.simulator().McuFlash(0, bank, 16);
        const Bytes area = unit.simulator().McuFlash(0, kind.backupFirst, kind.backupLength);
        if (Erased(start, 0, start.size())) return false;
        switch (point.at) {
          case Point::kAfterFirstBlock:
            return Erased(area, 0, area.size());
          case Point::kBetweenBackupBlocks:
            return std::equal(area.begin(), area.begin() + 128, fields.begin()) &&
                   Erased(area, 128, area.size());
          case Point::kAfterWriteBack:
            return area == fields;
        }
        return false;
      },
      90000, 2);
}

// The serial number each Preserve manufacturing fields request carried.
std::vector<uint32_t> PreserveSerials(VirtualUnit& unit) {
  std::vector<uint32_t> serials;
  for (const sim::RequestRecord& r : unit.simulator().Requests()) {
    if (r.noise || r.isp || r.unit != 0 || r.bytes.size() < 8) continue;
    if (r.bytes[1] != 0x45 || r.bytes[3] != 0x53) continue;
    serials.push_back(uint32_t{r.bytes[4]} << 24 | uint32_t{r.bytes[5]} << 16 |
                      uint32_t{r.bytes[6]} << 8 | r.bytes[7]);
  }
  return serials;
}

class BootSector : public ::testing::TestWithParam<Cell> {};

TEST_P(BootSector, InterruptedRenewalLeavesTheFieldsToTheNextRun) {
  const UnitKind& kind = *GetParam().unit;
  const Point& point = *GetParam().point;
  const Cut cut = GetParam().interruption->cut;
  const JobResult& clean = Clean(kind);
  e2e::AdoptOrphans();

  Sandbox box;
  e2e::PrepareSandbox(box);
  auto unit = std::make_unique<VirtualUnit>(box, e2e::BusFromText(kind.bus));
  START_UNIT(*unit);
  // The fields the bus file gives the unit, as its area holds them before any update.
  const Bytes fields = unit->simulator().McuFlash(0, kind.backupFirst, kind.backupLength);
  for (size_t block = 0; block < fields.size(); block += 128) {
    ASSERT_FALSE(Erased(fields, block, block + 128)) << "no fields in the block at " << block;
  }
  e2e::KeepDescriptorsFromChildren();
  std::string error;
  const std::optional<sim::FaultRule> hold = sim::ParseFaultRule(point.hold, error);
  ASSERT_TRUE(hold.has_value()) << error;
  unit->simulator().SetFaults(0, {*hold});

  e2e::Process p = box.Start(kArgs);
  ASSERT_TRUE(AwaitPoint(*unit, kind, point, fields)) << p.Output();
  // The copy was on the computer before the first boot-sector block went out.
  const std::string copy = box.path("bin/UnitBackups/BackupFields_" + std::to_string(kind.card) +
                                    "_" + std::to_string(kind.serial) + ".bin");
  ASSERT_TRUE(std::filesystem::exists(copy)) << p.Output();
  const std::string fieldBytes(fields.begin(), fields.end());
  EXPECT_TRUE(Contains(e2e::ReadWholeFile(copy), fieldBytes));

  const auto interrupted = std::chrono::steady_clock::now();
  switch (cut) {
    case Cut::kPowerCut: unit->simulator().PowerCycle(0); break;
    case Cut::kSigint: p.Signal(SIGINT); break;
    case Cut::kSigterm: p.Signal(SIGTERM); break;
    case Cut::kSighup: p.Signal(SIGHUP); break;
    case Cut::kPortGone: unit->simulator().Stop(); break;
  }
  const RunResult stopped = p.Wait(60000);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(30));
  EXPECT_EQ(stopped.signal, 0) << stopped.out;
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
  EXPECT_FALSE(Contains(stopped.out, "Success")) << stopped.out;
  switch (cut) {
    case Cut::kPowerCut:
      EXPECT_TRUE(Contains(stopped.out, "Fatal Error: ")) << stopped.out;
      break;
    case Cut::kPortGone:
      EXPECT_TRUE(Contains(stopped.out, "Fatal Error: COM1 has been disconnected")) << stopped.out;
      ASSERT_TRUE(unit->simulator().Replug(&error)) << error;
      break;
    default:
      // The stop waits for the fields to be back in the unit.
      EXPECT_TRUE(Contains(stopped.out, "\r\n-- stopped\r\n")) << stopped.out;
      EXPECT_FALSE(Contains(stopped.out, "Fatal Error")) << stopped.out;
      EXPECT_EQ(unit->simulator().McuFlash(0, kind.backupFirst, kind.backupLength), fields);
      break;
  }
  e2e::ExpectRunClosed(box, "");
  EXPECT_TRUE(e2e::NoChildLeft());

  // A unit whose line went away in the middle of its boot sector keeps running its flash
  // programmer with the boot sector half written: the operator turns it off and on, and it
  // starts nothing until the bench programs its boot loader. After a signal the boot sector
  // is whole, and the next run restarts the programmer itself.
  e2e::ClearFaults(*unit);
  const bool leftInProgrammer = unit->simulator().Status(0).mode == sim::UnitMode::kProgrammer;
  if (cut == Cut::kPortGone && leftInProgrammer) unit->simulator().PowerCycle(0);
  e2e::AwaitBusSettled(*unit);
  const bool stoppedBySignal = cut != Cut::kPowerCut && cut != Cut::kPortGone;
  if (!stoppedBySignal) {
    EXPECT_EQ(e2e::StateItem(*unit, "mode"), "bricked");
    const Bytes left = unit->simulator().McuFlash(0, kind.backupFirst, kind.backupLength);
    unit.reset();
    unit = std::make_unique<VirtualUnit>(box, e2e::BusFromText(BenchBus(kind, left)));
    START_UNIT(*unit);
    e2e::KeepDescriptorsFromChildren();
  }
  ASSERT_NE(e2e::StateItem(*unit, "mode"), "bricked") << "the boot sector was left half written";
  const bool lost = unit->simulator().McuFlash(0, kind.backupFirst, kind.backupLength) != fields;
  EXPECT_EQ(lost, !stoppedBySignal && point.at != Point::kAfterWriteBack);
  unit->simulator().ClearRequests();

  const RunResult again = box.Run(kArgs, "", 100000);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Success")) << again.out;
  EXPECT_EQ(Contains(again.out, "Restarting the unit's flash programmer left by an earlier run"),
            stoppedBySignal && leftInProgrammer)
      << again.out;
  EXPECT_FALSE(Contains(again.out, "power off and on")) << again.out;
  const std::string restoring = "Restoring backup fields of unit " + std::to_string(kind.serial) +
                                " from " + copy + "\r\n";
  EXPECT_EQ(Contains(again.out, restoring), lost) << again.out;
  e2e::ExpectSameResult(e2e::ResultOf(box, *unit), clean, false);
  EXPECT_EQ(unit->simulator().McuFlash(0, kind.backupFirst, kind.backupLength), fields);
  // The programmer checks the record against the unit's own serial number, also when the
  // unit was found in its boot loader, which reports none.
  EXPECT_EQ(PreserveSerials(*unit), std::vector<uint32_t>{kind.serial}) << again.out;
  EXPECT_TRUE(Contains(e2e::ReadWholeFile(copy), fieldBytes));
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.unit->name) + "_" + info.param.point->name + "_" +
         info.param.interruption->name;
}

INSTANTIATE_TEST_SUITE_P(Renewals, BootSector, ::testing::ValuesIn(Cells()), CellName);

}  // namespace
