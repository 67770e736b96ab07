// The reply handling of the file layer: remote file operations (files/RemoteFileAccess, with
// its read-ahead ring and write window), file transfer with verification (files/FileTransfer)
// and log extraction (files/LogExtraction), against whatever a unit might answer. Head:
// flags, then six ops of two bytes (which operation, a parameter); then the replies
// (ReplyLine.h). Extracted logs go into a scratch folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "catalogue/FileSets.h"
#include "files/FileTransfer.h"
#include "files/LogExtraction.h"
#include "files/RemoteFileAccess.h"
#include "protocol/LinkState.h"
#include "record/UnitRecord.h"

using namespace firmcaster;

namespace {

using fuzzing::Bytes;

// Each op takes two bytes after the flags byte, so a head is 1 + 2 * 6 = 13 bytes, the length the
// seeds below must keep to.
constexpr int kOps = 6;
constexpr uint8_t kDrive = 1;
constexpr uint16_t kFile = 0x0200;

struct Op {
  uint8_t kind;
  uint8_t param;
};

// The i >> 8 term keeps stretches of 256 bytes apart: 256 * 7 is a multiple of 256, so without it
// byte 256 would equal byte 0 instead of being one more.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

void CheckCount(int32_t count, int32_t most) {
  if (count < 0 || count > most) __builtin_trap();
}

void RunOp(const Op& op, Unit& unit) {
  const uint8_t address = FileAccessAddress(unit);
  const uint8_t p = op.param;
  // The parameter alone settles the bytes, at most 699 of them: 40 gives 440, 0 gives none. Two
  // ops with the same parameter therefore write and compare the same data.
  const Bytes data = Pattern((p * 11u) % 700u, p);
  uint8_t result = 0;
  // The 16 spare bytes let case 5 ask for more than a block and check that no more than a block is
  // reported.
  uint8_t buffer[kFileBlockSize + 16];
  // Kinds wrap at 18, and 0 does nothing, which the seeds use as filler.
  switch (op.kind % 18) {
    case 1: OpenFile(address, kDrive, kConfigurationLogFileNo, p & 1, result); break;
    case 2: CreateFile(address, kDrive, kFile, p & 1, result); break;
    case 3: CloseFile(address, kDrive, kFile, result); break;
    case 4: {
      int32_t count = p & 0x80 ? kFileBlockSize : p;
      ReadFile(address, kDrive, kCrashLogFileNo, (p & 3) * 128u, buffer, count);
      CheckCount(count, std::min<int32_t>(kFileBlockSize, p & 0x80 ? kFileBlockSize : p));
      break;
    }
    case 5: {  // a whole file through the read-ahead ring
      if (!OpenFile(address, kDrive, kConfigurationLogFileNo, p & 1, result)) break;
      uint32_t offset = 0;
      // The cap of 40 rounds ends the loop even if the replies never lead to a count of 0.
      for (int i = 0; i < 40; ++i) {
        // Set anew each round, since the call replaces it with the number of bytes read.
        int32_t count = sizeof buffer;
        if (!ReadFileRemote(address, kDrive, kConfigurationLogFileNo, offset, buffer, count)) break;
        CheckCount(count, kFileBlockSize);
        if (count == 0) break;
        offset += static_cast<uint32_t>(count);
      }
      CloseFile(address, kDrive, kConfigurationLogFileNo, result);
      break;
    }
    case 6: {  // blocks through the write window, then the flush
      if (!CreateFile(address, kDrive, kFile, p & 1, result)) break;
      for (uint32_t at = 0; at < data.size(); at += kFileBlockSize) {
        const int32_t length = static_cast<int32_t>(std::min<size_t>(kFileBlockSize, data.size() - at));
        // A refused block leaves only the loop, so the flush and close are still run after a
        // failure.
        if (!QueueWriteBlock(address, kDrive, kFile, at, data.data() + at, length)) break;
      }
      FlushFileRemote(address, kDrive, kFile);
      CloseFile(address, kDrive, kFile, result);
      break;
    }
    case 7: SetFileProperties(address, kDrive, kFile, String("1=0x1234")); break;
    case 8: {
      FileAttributes attributes;
      GetFileAttributes(address, kDrive, kFile, static_cast<int32_t>(data.size()), result, attributes);
      break;
    }
    case 9: {
      StringFileAttributes attributes;
      GetStringFileAttributes(attributes);
      break;
    }
    // The length is capped by the data as well: parameter 3 gives 33 bytes at offset 384, while 40
    // gives 128 at offset 0.
    case 10: WriteStringsBlock((p & 7) * 128u, data.data(), std::min<int32_t>(128, data.size())); break;
    case 11: VerifyStringsBlock((p & 7) * 128u, data.data(), std::min<int32_t>(128, data.size())); break;
    case 12: CompareUnitFile(unit, kDrive, kFile, data.data(), data.size(), p & 1); break;
    case 13: WriteUnitFile(unit, kDrive, kFile, data.data(), data.size(), p & 1); break;
    case 14: SendUpdateFile(unit, kDrive, 259, data.data(), data.size(), p % 3); break;
    case 15: {
      const CatalogueFile strings = StringsFile();
      bool large = false;
      UpdateStringsFile(unit, p & 1, strings.data, strings.size, large);
      break;
    }
    case 16: ExtractLogFilesFromUnit(unit); break;
    case 17: ListUnitsAndExtractLogs(unit); break;
    default: break;
  }
}

// The head: flags, then the ops. The top bit of the first op's kind: the unit runs its flash
// programmer (the strings file) instead of its software.
void RunOps(const uint8_t* head) {
  // The bit also stays in the kind, so 0x80 | 1 = 129 selects case 3 (129 % 18), not case 1.
  const bool programmer = head[1] & 0x80;
  // Built anew for each input, so what one op changes in it reaches the later ops but not the next
  // input.
  Unit unit;
  unit.Mode = programmer ? modeFlashProgrammer : modeTolvenorSoftware;
  unit.Address = 5;
  unit.ModbusAddress = 5;
  unit.SoftwareVersion = 611;
  unit.McuType = programmer ? kMcuH8S2145 : kMcuLpc4078;
  // One guard spans all six ops: an op that ends the run skips the rest, and the scratch folder is
  // still cleared.
  fuzzing::RunGuarded([&] {
    for (int i = 0; i < kOps; ++i) RunOp(Op{head[1 + 2 * i], head[2 + 2 * i]}, unit);
  });
  fuzzing::ClearScratchFolder();
}

void WriteSeeds(const std::string& folder) {
  using fuzzing::kFlagDebug;
  // In "write-verify", 13 then 12 with parameter 30 write and then compare the same 330 bytes.
  fuzzing::WriteReplySeeds(
      folder,
      {
          {"read", "da2-logs.bus", {0, 1, 1, 4, 0x80, 5, 0, 5, 1, 8, 7, 3, 0}},
          {"write", "da2-logs.bus", {kFlagDebug, 6, 40, 8, 40, 7, 0, 12, 40, 6, 3, 3, 0}},
          {"write-verify", "ta1-update.bus",
           {fuzzing::kFlagVerify, 13, 30, 12, 30, 14, 20, 14, 21, 13, 31, 0, 0}},
          {"logs", "da2-logs.bus", {kFlagDebug, 16, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
          {"strings", "tx-strings.bus", {kFlagDebug, 0x80 | 9, 0, 10, 3, 11, 3, 15, 1, 9, 0, 0, 0}},
      },
      RunOps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must come before StartTarget, which may record the "logs" seed at once and then end the
  // process.
  SetLogExtractionFolder(String(fuzzing::ScratchFolder().c_str()));
  return fuzzing::StartTarget(WriteSeeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 2 * kOps counts the op bytes only, without the flags byte in front of them.
  fuzzing::RunReplyInput(data, size, 2 * kOps, RunOps);
  return 0;
}
