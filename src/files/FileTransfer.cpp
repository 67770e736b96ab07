#include "files/FileTransfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "QuillSub/Properties.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/TraceGuard.h"
#include "catalogue/FileChecks.h"
#include "files/RemoteFileAccess.h"
#include "platform/Platform.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/Window.h"
#include "serial/PortIo.h"
#include "shell/FatalExit.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

// Software from 6.04 takes the long data frames.
constexpr int16_t kLongFramesVersion = 604;
// The unit's checksums run over whole groups of 64 words.
constexpr size_t kChecksumPadding = 256;
constexpr int kProgressDots = 60;
constexpr double kBitsPerByte = 11.0;
constexpr int kCrcProperty = 1;
// A first block filled with this gives the strings header a magic of 0xFFFF, which is not
// kStringsMagic.
constexpr uint8_t kErasedByte = 0xFF;

// The total stands for the file: ShowProgress starts over when it changes, so two transfers of
// equal size are told apart only by an EndProgress between them.
struct ProgressState {
  uint32_t total = 0;
  int dots = 0;
};
ProgressState ProgressDots;

// Rotates right by one bit: 2 becomes 1, and 1 becomes 0x80000000.
uint32_t Rotate(uint32_t x) { return x >> 1 | x << 31; }

// The bytes 00 00 01 2C give 300. Each byte is widened before its shift, because a byte of 0x80 or
// more moved up 24 bits as an int would run into the sign bit.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// "01:0131" (drive and file number).
void WriteFileName(TextSink sink, uint8_t driveNo, uint16_t fileNo) {
  WriteHex(sink, driveNo, 2);
  WriteText(sink, ":");
  WriteHex(sink, fileNo, 4);
}

// "-- Tolvenor file 01:0131" + what.
void WriteFileVerdict(uint8_t driveNo, uint16_t fileNo, const char* what) {
  TextSink debug = DebugSink();
  WriteText(debug, "-- Tolvenor file ");
  WriteFileName(debug, driveNo, fileNo);
  WriteText(debug, what);
}

// What a transfer of the file carries, for the run report: "file 01:0131".
void ReportFileTransfer(uint8_t driveNo, uint16_t fileNo) {
  char name[24];
  std::snprintf(name, sizeof name, "file %02X:%04X", driveNo, fileNo);
  runreport::SetTransferSubject(name);
}

// The last block takes what is left: 44 bytes at offset 256 of 300. offset must not exceed size,
// or the unsigned difference wraps round.
uint32_t BlockLength(uint32_t offset, uint32_t size) {
  return std::min<uint32_t>(kFileBlockSize, size - offset);
}

// Ticks and byte count at the start of a transfer, for its statistics line.
struct TransferClock {
  uint32_t startTick;
  int32_t startBytes;
};

// The link's counters are running totals, so the bytes of one transfer are the difference from the
// value taken here.
TransferClock StartSending() { return {platform::TickCount(), RunSerialLink.TotalBytesSent}; }
TransferClock StartReceiving() { return {platform::TickCount(), RunSerialLink.TotalBytesReceived}; }

// The tick difference is unsigned and stays right when the counter wraps once: a start of
// 0xFFFFFFF0 and an end of 0x10 give 32.
void EndSending(const TransferClock& clock) {
  WriteTransferStatistics(
      "Bytes sent = ", static_cast<uint32_t>(RunSerialLink.TotalBytesSent - clock.startBytes),
      platform::TickCount() - clock.startTick);
}
void EndReceiving(const TransferClock& clock) {
  WriteTransferStatistics(
      "Bytes received = ",
      static_cast<uint32_t>(RunSerialLink.TotalBytesReceived - clock.startBytes),
      platform::TickCount() - clock.startTick);
}

void WriteComplete() { WriteText(DebugSink(), "COMPLETE\r\n"); }

// Both parts must hold: a nonzero result from the unit is a failure even when CloseFile itself
// returns true.
bool Close(uint8_t address, uint8_t driveNo, uint16_t fileNo) {
  uint8_t result = 0;
  return CloseFile(address, driveNo, fileNo, result) && result == 0;
}

// Queues the data block by block (SendUpdateFile shows each block's start in the progress,
// WriteUnitFile its end).
bool QueueBlocks(uint8_t address, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                 uint32_t size, bool progressAtStart) {
  for (uint32_t offset = 0; offset < size; offset += kFileBlockSize) {
    const uint32_t length = BlockLength(offset, size);
    WriteBlockLine("Writing $", offset, length);
    uint8_t block[kFileBlockSize];
    // Only length bytes are copied and queued, so a short last block neither reads past the end of
    // data nor sends leftover bytes.
    std::memcpy(block, data + offset, length);
    if (!QueueWriteBlock(address, driveNo, fileNo, offset, block, static_cast<int32_t>(length))) {
      return false;
    }
    // For 300 bytes the starts 0, 128 and 256 lead to 51 dots; the ends 128, 256 and 384 lead to
    // 60, because ShowProgress cuts 384 down to the size.
    ShowProgress(progressAtStart ? offset : offset + kFileBlockSize, size);
  }
  return true;
}

// The start of every file write: creates the file, lowers the trace for the transfer (through
// the caller's guard, which raises it again on every way out) and queues the data. False
// when the file cannot be created or a block is lost.
bool StartFileWrite(uint8_t address, bool longFrames, uint8_t driveNo, uint16_t fileNo,
                    const uint8_t* data, uint32_t size, bool progressAtStart,
                    TransferClock& clock, ScopedQuietTrace& quiet) {
  uint8_t result = 0;
  if (!CreateFile(address, driveNo, fileNo, longFrames, result) || result != 0) return false;
  quiet.Lower();
  ReportFileTransfer(driveNo, fileNo);
  clock = StartSending();
  return QueueBlocks(address, driveNo, fileNo, data, size, progressAtStart);
}

// Reads block by block what the unit holds and hands each block to check. TraceDepth is
// lowered for the loop and restored before the file is closed.
template <typename Check>
bool ReadBack(uint8_t address, uint8_t driveNo, uint16_t fileNo, bool longFrames, uint32_t size,
              bool progressAtStart, Check check) {
  uint8_t result = 0;
  if (!OpenFile(address, driveNo, fileNo, longFrames, result) || result != 0) return false;
  ScopedQuietTrace quiet;
  ReportFileTransfer(driveNo, fileNo);
  const TransferClock clock = StartReceiving();
  for (uint32_t offset = 0; offset < size; offset += kFileBlockSize) {
    const uint32_t length = BlockLength(offset, size);
    uint8_t block[kFileBlockSize] = {};
    WriteBlockLine("Verifying $", offset, length);
    int32_t count = static_cast<int32_t>(length);
    if (!ReadFile(address, driveNo, fileNo, offset, block, count)) {
      return false;
    }
    check(offset, length, block, static_cast<uint32_t>(count));
    ShowProgress(progressAtStart ? offset : offset + kFileBlockSize, size);
  }
  quiet.Raise();
  if (!Close(address, driveNo, fileNo)) return false;
  EndProgress();
  EndReceiving(clock);
  WriteComplete();
  return true;
}

}  // namespace

// Each round of four words feeds two sums modulo 2^32 (Checksum1 from words 0 and 2, Checksum4
// from words 1 and 3) and two rotate-and-xor chains (Checksum2 from words 0 and 3, Checksum3 from
// words 1 and 2). The words 1, 2, 3, 4 give the sums 1 + 3 = 4 and 2 + 4 = 6. The result must
// equal the unit's own bit for bit, or CompareUnitFile would report unchanged files as different.
FileChecksums ComputeFileChecksums(const uint8_t* data, size_t size) {
  FileChecksums sums;
  // Rounds up: 1 becomes 256, 256 stays, 257 becomes 512. 0 stays 0, so an empty file has all four
  // values at 0.
  const size_t padded = (size + kChecksumPadding - 1) / kChecksumPadding * kChecksumPadding;
  for (size_t at = 0, i = 0; at < padded; at += 4, ++i) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Bytes past the end count as zero. Such words add nothing to the sums but still rotate the
      // two chains, so the loop may not stop at the end of the data.
      if (at + k < size) word |= uint32_t{data[at + k]} << (8 * k);
    }
    switch (i % 4) {
      case 0:
        sums.Checksum1 += word;
        sums.Checksum2 = Rotate(sums.Checksum2) ^ word;
        break;
      case 1:
        sums.Checksum3 = Rotate(sums.Checksum3) ^ word;
        sums.Checksum4 += word;
        break;
      case 2:
        sums.Checksum1 += word;
        sums.Checksum3 = Rotate(sums.Checksum3) ^ word;
        break;
      case 3:
        sums.Checksum2 = Rotate(sums.Checksum2) ^ word;
        sums.Checksum4 += word;
        break;
    }
  }
  return sums;
}

// Nothing is returned after FatalError, so that call must not come back.
uint8_t FileAccessAddress(const Unit& unit) {
  if (unit.Mode == modeTolvenorSoftware) return unit.Address;
  if (unit.Mode == modeFlashProgrammer) return RunLink.BootAddress;
  FatalError("Cannot perform this operation, the unit is not in the correct mode");
}

// The flash programmer gets the short frames whatever version the unit record holds.
bool LongFramesFor(const Unit& unit) {
  return unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion >= kLongFramesVersion;
}

bool CompareUnitFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                     uint32_t size, bool checkCrc) {
  TextSink debug = DebugSink();
  WriteText(debug, "Checking if current file is different from new file for FileNo=");
  WriteHex(debug, fileNo, 4);
  WriteText(debug, " DriveNo=");
  WriteHex(debug, driveNo, 2);
  WriteText(debug, " Size=");
  WriteInt(debug, size);
  WriteText(debug, "\r\n");
  if (RunSettings.WriteAlways) return true;

  const uint8_t address = FileAccessAddress(unit);
  uint8_t result = 0;
  FileAttributes current;
  if (!GetFileAttributes(address, driveNo, fileNo, static_cast<int32_t>(size), result, current) ||
      result != 0) {
    return true;
  }

  const FileChecksums sums = ComputeFileChecksums(data, size);
  if (current.FileSize != static_cast<int32_t>(size) || current.Checksum1 != sums.Checksum1 ||
      current.Checksum2 != sums.Checksum2 || current.Checksum3 != sums.Checksum3 ||
      current.Checksum4 != sums.Checksum4) {
    WriteText(debug, "New file attributes: FileSize=");
    WriteInt(debug, size);
    const uint32_t values[] = {sums.Checksum1, sums.Checksum2, sums.Checksum3, sums.Checksum4};
    static const char* const kNames[] = {
        " Checksum1=", " Checksum2=", " Checksum3=", " Checksum4="};
    for (int i = 0; i < 4; ++i) {
      WriteText(debug, kNames[i]);
      WriteHex(debug, values[i], 8);
    }
    WriteText(debug, "\r\n");
    WriteFileVerdict(driveNo, fileNo, " checksums are different\r\n");
    return true;
  }

  if (checkCrc) {
    // The whole stored value counts: 0x0001C154 is not the CRC 0xC154.
    const uint32_t currentCrc =
        static_cast<uint32_t>(GetIntegerProperty(current.Properties, kCrcProperty));
    WriteText(debug, "Current file CRC=");
    WriteHex(debug, currentCrc, currentCrc > 0xFFFF ? 8 : 4);
    WriteText(debug, "\r\n");
    const uint16_t newCrc = FileCrc(data, size);
    if (newCrc != currentCrc) {
      WriteText(debug, "New file CRC=");
      WriteHex(debug, newCrc, 4);
      WriteText(debug, "\r\n");
      WriteFileVerdict(driveNo, fileNo, " CRC is different\r\n");
      return true;
    }
  }
  WriteFileVerdict(driveNo, fileNo, " is up to date\r\n");
  return false;
}

// The order of the steps matters: the flush settles the queued blocks, the CRC property is set
// while the file is still open, and the read-back needs the file closed.
bool WriteUnitFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                   uint32_t size, bool addCrc) {
  const uint8_t address = FileAccessAddress(unit);
  const bool longFrames = LongFramesFor(unit);
  TextSink info = InfoSink();
  TextSink debug = DebugSink();
  WriteText(info, "Updating Tolvenor file ");
  // The name goes to the debug output only; without it the line reads "Updating Tolvenor file 128
  // bytes".
  WriteFileName(debug, driveNo, fileNo);
  WriteText(debug, " ");
  WriteInt(info, size);
  WriteText(info, " bytes\r\n");

  TransferClock clock{};
  // Built with false, the guard leaves the trace alone until StartFileWrite lowers it. As a local
  // of this method it also covers the early returns below.
  ScopedQuietTrace quiet(false);
  if (!StartFileWrite(address, longFrames, driveNo, fileNo, data, size, false, clock, quiet)) {
    return false;
  }
  // Blocks can be queued without being acknowledged yet, so a lost one may show up only here.
  // Statistics and close have to wait for it.
  if (!FlushFileRemote(address, driveNo, fileNo)) {
    return false;
  }
  EndProgress();
  EndSending(clock);

  if (addCrc) {
    const uint16_t crc = FileCrc(data, size);
    WriteText(debug, "\r\nAdding CRC=");
    WriteHex(debug, crc, 4);
    WriteText(debug, "\r\n");
    String properties;
    SetUnsignedProperty(properties, kCrcProperty, crc);
    if (!SetFileProperties(address, driveNo, fileNo, properties)) {
      return false;
    }
  }

  quiet.Raise();
  if (!Close(address, driveNo, fileNo)) return false;
  WriteComplete();
  if (!RunSettings.VerifyOn) return true;

  WriteText(debug, "Verifying new file\r\n");
  return ReadBack(address, driveNo, fileNo, longFrames, size, false,
                  [&](uint32_t offset, uint32_t length, const uint8_t* block, uint32_t count) {
                    // A block the unit cuts short differs where its data end.
                    for (uint32_t i = 0; i < length; ++i) {
                      // The test of count comes first: a byte the unit did not deliver is a
                      // difference even where the data holds 0, which the zeroed buffer would
                      // match. The message joins block offset and index, so byte 5 of the block at
                      // 0x80 reads 0000008005.
                      if (i < count && block[i] == data[offset + i]) continue;
                      String message("Verify file failed at ");
                      TextSink sink = StringSink(&message);
                      WriteHex(sink, offset, 8);
                      WriteHex(sink, i, 2);
                      FatalError(message);
                    }
                  });
}

bool SendUpdateFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                    uint32_t size, int trailer) {
  const uint8_t address = FileAccessAddress(unit);
  const bool longFrames = LongFramesFor(unit);
  TextSink debug = DebugSink();
  WriteText(debug, "Sending file ");
  WriteInt(debug, fileNo);
  WriteText(debug, " in drive ");
  WriteInt(debug, driveNo);
  WriteText(debug, " to unit ");
  WriteInt(debug, address);
  WriteText(debug, "\r\n");

  TransferClock clock{};
  ScopedQuietTrace quiet(false);
  if (!StartFileWrite(address, longFrames, driveNo, fileNo, data, size, true, clock, quiet)) {
    return false;
  }

  uint8_t tail[4];
  // Stays 0 for kTrailerNone and for values other than the two tested below; then no trailer block
  // is sent.
  int32_t tailLength = 0;
  if (trailer == kTrailerCrc16) {
    const uint16_t crc = FileCrc(data, size);
    WriteText(debug, "Adding CRC\r\n");
    tail[0] = static_cast<uint8_t>(crc >> 8);
    tail[1] = static_cast<uint8_t>(crc & 0xFF);
    tailLength = 2;
  } else if (trailer == kTrailerChecksum) {
    const uint32_t checksum = Fletcher32(data, size);
    WriteText(debug, "Adding Checksum\r\n");
    // The shifts are 24, 16, 8 and 0: 0x50562A2D goes out as 50 56 2A 2D.
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(checksum >> (24 - 8 * i));
    tailLength = 4;
  }
  // The trailer is a block of its own at offset size, even when the last data block has room left.
  // It is queued before the flush so that it is acknowledged with the rest.
  if (tailLength > 0 && !QueueWriteBlock(address, driveNo, fileNo, size, tail, tailLength)) {
    return false;
  }

  if (!FlushFileRemote(address, driveNo, fileNo)) {
    return false;
  }
  EndProgress();
  EndSending(clock);
  quiet.Raise();
  if (!Close(address, driveNo, fileNo)) return false;
  WriteComplete();
  if (!RunSettings.VerifyOn) return true;

  WriteText(InfoSink(), "Verifying file...");
  return ReadBack(address, driveNo, fileNo, longFrames, size, true,
                  [&](uint32_t offset, uint32_t length, const uint8_t* block, uint32_t) {
                    // Differences are shown, not fatal: the unit checks the file itself
                    // before it applies it. Bytes the unit did not send read as 0.
                    TextSink console = ConsoleSink();
                    for (uint32_t i = 0; i < length; ++i) {
                      if (block[i] == data[offset + i]) continue;
                      WriteText(console, "File difference at ");
                      WriteInt(console, offset + i);
                      WriteText(console, " expected:");
                      WriteHex(console, data[offset + i], 2);
                      WriteText(console, " got:");
                      WriteHex(console, block[i], 2);
                      WriteText(console, "\r\n");
                    }
                  });
}

bool UpdateStringsFile(const Unit& unit, bool force, const uint8_t* data, uint32_t size,
                       bool& largeEeprom) {
  if (unit.Mode != modeFlashProgrammer) {
    FatalError("Flash programmer is not running in the unit, cannot perform this operation");
  }
  LinkCarrier().LimitWindow(WindowRing::kStringsBlocks, StringsWindowBlocks(unit.McuType));

  StringFileAttributes current;
  if (!GetStringFileAttributes(current)) return false;
  TextSink info = InfoSink();
  TextSink debug = DebugSink();
  WriteText(info, "   EEPROM          : ");
  WriteInt(info, current.EepromState == kEepromSmall ? 8 : 128);
  WriteText(info, "K\r\n");
  if (current.EepromState == kEepromLargeFailed) {
    WriteText(info, "Warning: unit requires servicing (128K EEPROM failed)\r\n");
  }
  largeEeprom = current.EepromState == kEepromLargeWorking;
  if (!largeEeprom) return true;

  // A file too short for a header has none: every header value reads as 0.
  uint8_t header[kStringsHeaderSize] = {};
  if (size >= kStringsHeaderSize) std::memcpy(header, data, kStringsHeaderSize);
  const uint32_t newSize = BigEndian32(header);
  const uint32_t newSecondWord = BigEndian32(header + 4);
  const uint16_t newMagic = BigEndian16(header + 8);
  const uint16_t newCheckWord = BigEndian16(header + 10);
  if (newSize != size) WriteText(info, "-- New tolvenor string file size is incorrect\r\n");
  if (newMagic != kStringsMagic) {
    WriteText(info, "-- New tolvenor string file has incorrect magic number\r\n");
  }
  if (newSize == current.Size && newSecondWord == current.SecondWord && newMagic == current.Magic &&
      newCheckWord == current.CheckWord && !force) {
    WriteText(debug, "-- Tolvenor string file is up to date\r\n");
    return true;
  }

  WriteText(info, "Updating Tolvenor strings file...\r\n");
  runreport::SetTransferSubject("strings");
  ScopedQuietTrace quiet;
  const TransferClock clock = StartSending();
  // Erased first, so that an interrupted update leaves no valid header behind.
  uint8_t erased[kFileBlockSize];
  std::memset(erased, kErasedByte, sizeof erased);
  bool ok = WriteStringsBlock(0, erased, kFileBlockSize);
  for (uint32_t offset = kFileBlockSize; ok && offset < size; offset += kFileBlockSize) {
    const uint32_t length = BlockLength(offset, size);
    WriteBlockLine("Writing $", offset, length);
    ok = WriteStringsBlock(offset, data + offset, static_cast<int32_t>(length));
    if (ok) ShowProgress(offset + kFileBlockSize, size);
  }
  // Every other block is acknowledged before the header goes: an erase block sent again
  // after a late acknowledgement must never land after the real header.
  ok = ok && FinishStringsBlocks();
  ok = ok && WriteStringsBlock(0, data, static_cast<int32_t>(BlockLength(0, size)));
  ok = ok && FinishStringsBlocks();
  quiet.Raise();
  if (!ok) return false;
  EndProgress();
  EndSending(clock);
  WriteText(debug, "OK - file has been updated\r\n");
  if (!RunSettings.VerifyOn) return true;

  WriteText(info, "Verifying new files...\r\n");
  quiet.Lower();
  const TransferClock readClock = StartReceiving();
  for (uint32_t offset = 0; offset < size; offset += kFileBlockSize) {
    const uint32_t length = BlockLength(offset, size);
    WriteBlockLine("Verifying $", offset, length);
    if (!VerifyStringsBlock(offset, data + offset, static_cast<int32_t>(length))) {
      return false;
    }
    ShowProgress(offset + kFileBlockSize, size);
  }
  quiet.Raise();
  EndProgress();
  EndReceiving(readClock);
  WriteText(debug, "OK - file has been verified\r\n");
  return true;
}

void WriteBlockLine(const char* lead, uint32_t address, uint32_t length) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteHex(debug, address, 8);
  WriteText(debug, "(");
  WriteInt(debug, length);
  WriteText(debug, ")\r\n");
}

void ShowProgress(uint32_t position, uint32_t total) {
  if (total == 0) return;
  if (total != ProgressDots.total) {
    ProgressDots.total = total;
    ProgressDots.dots = 0;
  }
  // Widened to 64 bits because a position of about 71.6 million times 60 no longer fits in 32
  // bits. 64 of 128 bytes give 30 dots.
  const int target = static_cast<int>(uint64_t{std::min(position, total)} * kProgressDots / total);
  TextSink console = ConsoleSink();
  // Prints only the dots still missing, so a position that falls back prints nothing.
  for (; ProgressDots.dots < target; ++ProgressDots.dots) console.Put('.');
}

void EndProgress() {
  WriteText(ConsoleSink(), "\r\n");
  // A read-back has the same total as the write before it; without this reset the count would
  // still stand at its old value and the dots would be missing.
  ProgressDots = ProgressState{};
}

int32_t TransferDataRate(uint32_t bytes, uint32_t milliseconds) {
  // 0 ms becomes 1 to keep the divisor above zero. 100 bytes in 3 ms give 100 / 0.003 * 11 =
  // 366666.67, cut to 366666.
  const double seconds = static_cast<double>(std::max<uint32_t>(milliseconds, 1)) / 1000.0;
  const double rate = static_cast<double>(bytes) / seconds * kBitsPerByte;
  // A rate beyond 32 bits cannot come from a serial line; it is shown at the limit.
  if (rate >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  // Safe only after the range check above: converting a double that does not fit in int32_t is
  // undefined.
  return static_cast<int32_t>(rate);
}

void WriteTransferStatistics(const char* lead, uint32_t bytes, uint32_t milliseconds) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteInt(debug, bytes);
  WriteText(debug, " : Time = ");
  WriteInt(debug, milliseconds);
  WriteText(debug, " mS : Data rate = ");
  WriteInt(debug, TransferDataRate(bytes, milliseconds));
  WriteText(debug, " baud\r\n");
  runreport::AddTransfer(std::strcmp(lead, "Bytes received = ") != 0, bytes, milliseconds,
                         RunSettings.InitialBaudRate);
}

}  // namespace firmcaster
