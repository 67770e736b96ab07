#include "update/McuFlash.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "QuillSub/TraceGuard.h"
#include "catalogue/ImageContainer.h"
#include "files/FileTransfer.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/UnitRequest.h"
#include "protocol/Window.h"
#include "shell/FatalExit.h"
#include "units/Rpc.h"
#include "update/ProgrammingLink.h"
#include "wire/BigEndian.h"

namespace firmcaster {

namespace {

constexpr int kRequestAttempts = 8;
constexpr uint16_t kDefaultFlashBlockSize = 128;
// A software image reaching past the first 16 KiB of its bank is erased first; a boot
// loader image ends within them.
constexpr uint32_t kEraseAbove = 0x4000;
// Drops the bank's top address byte so that one limit serves all banks: 0x1A010000 becomes
// 0x010000, above the limit, while 0x1A0005FF becomes 0x5FF, below it.
constexpr uint32_t kBankOffsetMask = 0x00FFFFFF;

// The range a software image covers: the first record's address to the last byte of the
// last record. False for an image without records.
bool ImageRange(const uint8_t* image, uint32_t imageLength, uint32_t& first, uint32_t& last) {
  RecordReader reader(image, imageLength);
  ImageRecord record;
  bool any = false;
  // Only the first record's start and the last one's end are kept, so the range is right only if
  // the records are in ascending order. Without records both outputs stay untouched.
  while (reader.Next(&record)) {
    if (!any) first = record.address;
    last = record.address + record.length - 1;
    any = true;
  }
  return any;
}

struct RecordWriter {
  const Unit& unit;
  RestoreStep restore;
  bool restorePending = false;
  bool restoreDone = false;
  uint16_t flashBlockSize;

  // One write (a record or a piece of one), then the restore bookkeeping.
  bool Write(uint32_t address, const uint8_t* data, int32_t length, bool firstPiece) {
    WriteBlockLine("Programming $", address, static_cast<uint32_t>(length));
    if (!WriteMcuBlock(unit, address, data, length, firstPiece)) return false;
    if (restore != nullptr && !restoreDone && InFirstBlock(address)) restorePending = true;
    return true;
  }

  // Whether the write lies in the first flash block of the bank that holds the backup
  // area: counted from the bank's start (0x1A000000 on an LPC43xx), not from address 0.
  bool InFirstBlock(uint32_t address) const {
    const uint32_t bank = FindBackupArea(unit).first & ~kBankOffsetMask;
    return address >= bank && address - bank < flashBlockSize;
  }

  // Runs the pending restore once the records have passed the backup area.
  bool RestoreBefore(uint32_t address) {
    // The pending test must come first, because FindBackupArea ends the run for a type without an
    // area. On an LPC1768 the area ends at 0x3FF, so the restore runs just before a record at
    // 0x400.
    if (!restorePending || address <= FindBackupArea(unit).last) return true;
    restorePending = false;
    restoreDone = true;
    return restore(unit);
  }

  bool Record(const ImageRecord& record) {
    if (!RestoreBefore(record.address)) return false;
    if (record.length <= unit.BufferSize) {
      TurnOffDuplexForLargeRecord(record.length);
      return Write(record.address, record.data, record.length, false);
    }
    if (!LinkCarrier().Windowed()) FatalError(kMcuRecordsTooLarge);
    for (int32_t offset = 0; offset < record.length; offset += unit.BufferSize) {
      const int32_t piece = std::min<int32_t>(unit.BufferSize, record.length - offset);
      if (!Write(record.address + static_cast<uint32_t>(offset), record.data + offset, piece,
                 offset == 0)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool McuImagesFit(const Unit& unit, std::initializer_list<McuImage> images) {
  bool duplex = LinkCarrier().Windowed();
  for (const McuImage& image : images) {
    if (!RecordsReachBuffer(image.data, image.length, unit.BufferSize, true, duplex)) {
      return false;
    }
  }
  return true;
}

BackupArea FindBackupArea(const Unit& unit) {
  BackupArea area;
  if (FindBackupArea(unit.McuType, &area)) return area;
  FatalError(
      "Firmcaster cannot update this unit: the software is not compatible with this CPU type "
      "L48");
}

bool ProgramMcuFlash(const Unit& unit, const uint8_t* image, uint32_t imageLength,
                     RestoreStep restoreBackup) {
  // Nothing is erased for an image that the programmer could not take.
  if (!McuImagesFit(unit, {{image, imageLength}})) FatalError(kMcuRecordsTooLarge);
  WriteText(InfoSink(), "Updating Tolvenor software (do not turn off the power!)...\r\n");
  TraceLine("Writing to MCU flash");
  StartProgrammingLink(WindowRing::kMcuBlocks, McuWindowBlocks(unit.McuType));
  RecordWriter writer{unit, restoreBackup, false, false,
                      unit.FlashBlockSize != 0 ? unit.FlashBlockSize : kDefaultFlashBlockSize};

  uint32_t first = 0;
  uint32_t last = 0;
  const bool hasRecords = ImageRange(image, imageLength, first, last);
  const bool bootAreaOnly = hasRecords && (last & kBankOffsetMask) <= kEraseAbove;
  if (ErasesByRange(unit.McuType) && hasRecords && !bootAreaOnly &&
      !EraseRange(unit, first, last)) {
    return false;
  }

  RunLink.McuBlockSequence = 0;
  RecordReader reader(image, imageLength);
  const TransferStart sent = StartSendCount();
  // A boot loader image lies in the boot area: its first write erases the boot sector.
  if (bootAreaOnly && restoreBackup != nullptr) OpenBootSectorWindow();
  {
    ScopedQuietTrace quiet;
    uint32_t done = 0;
    ImageRecord record;
    while (reader.Next(&record)) {
      if (!writer.Record(record)) return false;
      done += record.length;
      ShowProgress(done, reader.DataTotal());
    }
    if (!reader.AtEnd()) return false;
    if (!FinishMcuBlocks(unit)) return false;
  }
  EndProgress();
  EndSendCount(sent);
  EndHardwareHandshaking();
  return true;
}

bool EraseRange(const Unit& unit, uint32_t first, uint32_t last) {
  if (!ErasesByRange(unit.McuType)) return true;
  TraceLine("RPC: EraseRange");
  uint8_t request[8];
  StoreBigEndianLong(request, first);
  StoreBigEndianLong(request + 4, last);
  const bool done = ExchangeCommand({RunLink.BootAddress, kCmdEraseRange, request, sizeof request},
                                    nullptr, 0, kRequestAttempts);
  TraceLine(done ? "COMPLETE" : "FAILED");
  return done;
}

bool EraseFileSystem(const Unit& unit, uint8_t drive) {
  if (!ErasesByRange(unit.McuType)) FatalError("Only supported on GEN3 and GEN3 chips\r\n");
  TraceLine("RPC: EraseFMS");
  const uint8_t request[4] = {drive, 'F', 'M', 'S'};
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    uint8_t reply[2];
    if (!ExchangeCommand({RunLink.BootAddress, kCmdEraseFMS, request, sizeof request}, reply,
                         sizeof reply) ||
        reply[0] != drive) {
      continue;
    }
    TraceResult(reply[1]);
    return true;
  }
  TraceLine("FAILED");
  return false;
}

}  // namespace firmcaster
