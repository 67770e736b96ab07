#include "update/ManufacturingFields.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "protocol/LinkState.h"
#include "protocol/UnitRequest.h"
#include "shell/FatalExit.h"
#include "units/Rpc.h"
#include "update/McuFlash.h"
#include "update/ProgrammingLink.h"
#include "wire/BigEndian.h"
#include "wire/Crc16.h"

namespace firmcaster {

namespace {

constexpr int kRequestAttempts = 8;
constexpr int32_t kBackupBlock = 128;
// Room for four blocks of 128 bytes. The backup area must not be longer than this.
constexpr int32_t kBackupBufferSize = 512;
constexpr int32_t kBlockHead = 5;  // address (4), count (1)
constexpr uint8_t kErased = 0xFF;

// Holds zeros until the first read, so writing it back without a read would put zeros into the
// unit.
uint8_t BackupFields[kBackupBufferSize];

// "Reading $00000300 (128)".
void TraceBlock(const char* lead, uint32_t address) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteHex(debug, address, 8);
  WriteText(debug, " (128)\r\n");
}

// "-- manufacturing fields could not be updated in MCU flash (code=12)".
void TraceCode(const char* lead, uint8_t result) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteInt(debug, result);
  WriteText(debug, ")\r\n");
}

// Up to 8 exchanges until one is accepted (and, with echoHead, echoes the block's address and
// count); "FAILED" after the last.
bool Exchange(uint8_t address, uint8_t command, const uint8_t* params, int32_t paramCount,
              uint8_t* reply, int32_t replyLength, const uint8_t* echoHead = nullptr) {
  // Each pass is one exchange, and a wrong echo uses up an attempt just like a lost reply. When
  // echoHead is given, reply must hold at least the five bytes compared. The trace of the failure
  // is written here, so callers simply return false.
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    if (!ExchangeCommand({address, command, params, paramCount}, reply, replyLength)) continue;
    if (echoHead != nullptr && !std::equal(echoHead, echoHead + kBlockHead, reply)) continue;
    return true;
  }
  TraceLine("FAILED");
  return false;
}

// Address high byte first, then the count: 0x300 becomes 00 00 03 00 80. The same five bytes serve
// as request head and as the echo to expect.
void BlockHead(uint8_t* head, uint32_t address) {
  StoreBigEndianLong(head, address);
  head[4] = kBackupBlock;
}

// Ends the run when the record says another mode is active, before anything is sent.
void RequireProgrammer(const Unit& unit) {
  if (unit.Mode != modeFlashProgrammer) {
    FatalError("Flash programmer is not running in the unit, cannot perform this operation");
  }
}

}  // namespace

const uint8_t* BackupBuffer() { return BackupFields; }

void LoadBackupBuffer(const uint8_t* fields, int32_t length) {
  std::copy(fields, fields + std::min(length, kBackupBufferSize), BackupFields);
}

bool ReadBackupFields(const Unit& unit) {
  // Returns before the buffer is touched. WriteBackupFields tests the same flag, so the two are
  // skipped together.
  if (!unit.PreserveBackupFields) return true;
  TraceLine("Reading backup fields");
  const BackupArea area = FindBackupArea(unit);
  // If a later block fails, the rest of the area reads as erased flash and not as data from an
  // earlier unit. With 256 bytes and the second block lost, bytes 128 to 255 stay FF.
  std::fill(BackupFields, BackupFields + area.length, kErased);
  for (int32_t offset = 0; offset < area.length; offset += kBackupBlock) {
    const uint32_t address = area.first + static_cast<uint32_t>(offset);
    TraceBlock("Reading $", address);
    uint8_t head[kBlockHead];
    BlockHead(head, address);
    uint8_t reply[kBlockHead + kBackupBlock];
    if (!Exchange(RunLink.BootAddress, kCmdReadBackupFields, head, sizeof head, reply,
                  sizeof reply, head)) {
      return false;
    }
    // Drops the echoed head and keeps the data. Whole blocks are copied, so the area's length has
    // to be a multiple of 128.
    std::copy(reply + kBlockHead, reply + kBlockHead + kBackupBlock, BackupFields + offset);
  }
  TraceLine("COMPLETE");
  return true;
}

// Sends the area back in the same blocks, at the same addresses, as ReadBackupFields read it. An
// unanswered block stops the loop, leaving the later ones unwritten.
bool WriteBackupFields(const Unit& unit) {
  if (!unit.PreserveBackupFields) return true;
  TraceLine("Writing backup fields");
  const BackupArea area = FindBackupArea(unit);
  for (int32_t offset = 0; offset < area.length; offset += kBackupBlock) {
    const uint32_t address = area.first + static_cast<uint32_t>(offset);
    TraceBlock("Writing $", address);
    uint8_t request[kBlockHead + kBackupBlock];
    BlockHead(request, address);
    std::copy(BackupFields + offset, BackupFields + offset + kBackupBlock, request + kBlockHead);
    // The echoed head plus one status byte, where 0 means the block was accepted.
    uint8_t reply[kBlockHead + 1];
    if (!Exchange(RunLink.BootAddress, kCmdWriteBackupFields, request, sizeof request, reply,
                  sizeof reply, request)) {
      return false;
    }
    // An error status is still a valid answer, so Exchange has accepted it and the block isn't
    // sent again.
    if (reply[kBlockHead] != 0) {
      TextSink debug = DebugSink();
      WriteText(debug, "Error:");
      WriteHex(debug, reply[kBlockHead], 2);
      WriteText(debug, "\r\n");
    }
  }
  TraceLine("COMPLETE");
  return true;
}

bool PreserveManufacturingFields(const Unit& unit, uint32_t serialNumber) {
  RequireProgrammer(unit);
  TraceLine("RPC: Preserve manufacturing fields");
  uint8_t request[4];
  StoreBigEndianLong(request, serialNumber);
  uint8_t result = 0;
  if (!Exchange(RunLink.BootAddress, kCmdPreserveManufacturingFields, request, sizeof request,
                &result, 1)) {
    return false;
  }
  TraceResult(result);
  // The code only chooses the message. Even 1, 2 and 5, where no valid record was secured, return
  // true, so a caller can't learn the outcome from the return value.
  switch (result) {
    case 0: TraceLine("-- manufacturing fields are valid"); break;
    case 1: TraceLine("-- could not update manufacturing fields (main)"); break;
    case 2: TraceLine("-- could not update manufacturing fields (secondary)"); break;
    case 3: TraceLine("-- manufacturing fields updated in MCU flash (using secondary)"); break;
    case 4: TraceLine("-- manufacturing fields updated in MCU flash"); break;
    case 5: TraceLine("-- no valid manufacturing fields found in MCU flash"); break;
    default: TraceCode("-- manufacturing fields could not be updated in MCU flash (code=", result);
  }
  return true;
}

// record must point to 40 bytes. differs is set only when the unit answered; after false it keeps
// whatever the caller had in it.
bool CheckManufacturingFields(const Unit& unit, const uint8_t* record, bool& differs) {
  if (unit.Mode != modeTolvenorSoftware) {
    FatalError("Tolvenor software is not running in the unit, cannot perform this operation");
  }
  TraceLine("RPC: Check manufacturing fields");
  uint8_t result = 0;
  if (!Exchange(unit.Address, kCmdCheckManufacturingFields, record, kManufacturingRecordLength,
                &result, 1)) {
    return false;
  }
  TraceResult(result);
  // Any nonzero code counts as a difference, and the code itself goes only to the trace.
  differs = result != 0;
  if (differs) {
    TraceCode("-- manufacturing fields in unit are different (code=", result);
  } else {
    TraceLine("-- manufacturing fields in unit are correct (no update needed)");
  }
  return true;
}

bool UpdateManufacturingFields(const Unit& unit, const uint8_t* record) {
  RequireProgrammer(unit);
  TraceLine("RPC: Update manufacturing fields");
  uint8_t result = 0;
  if (!Exchange(RunLink.BootAddress, kCmdUpdateManufacturingFields, record,
                kManufacturingRecordLength, &result, 1)) {
    return false;
  }
  TraceResult(result);
  // Unlike the preserve request, only code 0 is a success here. A refusal is an answer too, so it
  // is reported once and not retried.
  switch (result) {
    case 0: TraceLine("-- manufacturing fields have been updated"); return true;
    case 1: TraceLine("-- could not update manufacturing fields (main)"); break;
    case 2: TraceLine("-- could not update manufacturing fields (secondary)"); break;
    case 8: TraceLine("-- invalid serial number"); break;
    case 9: TraceLine("-- invalid key"); break;
    default: TraceCode("-- manufacturing fields could not be updated in MCU flash (code=", result);
  }
  return false;
}

bool ManufacturingRecordCheckWordGood(const uint8_t* record) {
  constexpr int kCovered = kManufacturingRecordLength - 2;
  return Crc16(record, kCovered) == BigEndianWord(record + kCovered);
}

uint32_t ManufacturingRecordSerial(const uint8_t* record) { return BigEndianLong(record); }

bool ManufacturingRecordSerialUsable(uint32_t serialNumber) {
  return serialNumber != 0 && serialNumber != 0xFFFFFFFF;
}

}  // namespace firmcaster
