// Blocks of the open remote file: sent length-framed, acknowledged cumulatively by offset or
// refused; a refused block or a silent unit starts the recovery, which confirms the blocks
// one at a time.
//
//   request:         [unit address] 'G' '2', DriveNo, FileNo (16), offset (32), length (8),
//                    data; or [unit address] 'H' 0x04 '2' and the same fields (long frames)
//   acknowledgement: address, 'G', '3' (acknowledge) or '4' (refuse), DriveNo, FileNo (16),
//                    offset (32), length (8), result (8)
#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"

namespace firmcaster {

namespace window {

namespace {

uint8_t NoCommand(const Target&) { return 0; }

int32_t PutFileBlockRequest(const Target& target, const Slot& slot) {
  PutRequestByte(target.unitAddress);
  if (target.longFrames) {
    PutRequestByte(kFunctionLongFrame);
    PutRequestByte(kLongFrameForm);
  } else {
    PutRequestByte(kFunctionFileFrame);
  }
  PutRequestByte(kFileFrameWrite);
  PutRequestByte(target.driveNo);
  PutRequestWord(target.fileNo);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return (target.longFrames ? 12 : 11) + slot.length;
}

void ReadFileBlockAck(Ack& ack) {
  ack.echo.address = GetReplyByte();
  ack.echo.function = GetReplyByte();
  ack.echo.command = GetReplyByte();  // the code: acknowledge or refuse
  ack.driveNo = GetReplyByte();
  ack.fileNo = GetReplyWord();
  ack.key = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

bool WaitFile(Ring& ring, const Target& target);

// "ACK MISSING FOR 00000080 - GOT 01.0131 $00000000" (and the NACK form).
void WriteFileAckLine(const char* lead, const Slot& oldest, const Target& target,
                      uint32_t lastOffset) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteHex(debug, oldest.key, 8);
  WriteText(debug, " - GOT ");
  WriteHex(debug, target.driveNo, 2);
  WriteText(debug, ".");
  WriteHex(debug, target.fileNo, 4);
  WriteText(debug, " $");
  WriteHex(debug, lastOffset, 8);
  WriteText(debug, "\r\n");
  WriteBang();
}

// Reads replies until one is an acknowledgement or refusal of this file, or ReplyTimeout
// has passed. lastOffset follows every reply read.
bool ReadFileAck(const Ring& ring, const Target& target, Ack& ack, uint32_t& lastOffset) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (!RecvPacket(RunPort, ring.kind->ackLength)) {
      WriteText(DebugSink(), "no data received from comm port\r\n");
      return false;
    }
    ack = Ack{};
    ring.kind->readAck(ack);
    ack.good = FinishReply(RunPort);
    lastOffset = ack.key;
    if (ack.good && ack.echo.function == kFunctionFileFrame && ack.driveNo == target.driveNo &&
        ack.fileNo == target.fileNo &&
        (ack.echo.command == kFileFrameAcknowledge || ack.echo.command == kFileFrameRefuse)) {
      return true;
    }
    if (platform::TickCount() - start >=
        static_cast<uint32_t>(std::max(RunSerialLink.ReplyTimeout, 0))) {
      return false;
    }
  }
}

// An acknowledgement retires every block up to its offset.
bool CoversOldest(Ring& ring, const Ack& ack) {
  return ack.echo.command == kFileFrameAcknowledge && ack.key >= Oldest(ring).key;
}

void RetireCovered(Ring& ring, uint32_t offset) {
  while (!Empty(ring) && Oldest(ring).key <= offset) Retire(ring);
}

// The unit refused a block or went silent: resend the oldest block until it is confirmed,
// setting the line afresh once on a direct link, and then confirm the rest one at a time.
bool RecoverFileBlocks(Ring& ring, const Target& target) {
  while (!Empty(ring)) {
    int attempts = 0;
    bool retired = false;
    while (!retired) {
      if (attempts >= kAckAttempts) {
        WriteFailed();
        return false;
      }
      if (attempts == 1 && !RunLink.ProxyMode) ChangeBaudRate();
      SendSlot(ring, target, Oldest(ring));
      if (attempts >= 2) SendSlot(ring, target, Oldest(ring));
      for (;;) {
        Ack ack;
        uint32_t lastOffset = 0;
        if (!ReadFileAck(ring, target, ack, lastOffset)) {
          ++attempts;
          break;
        }
        if (ack.status != 0) {
          WriteHardwareFailure(kFlashDrive, ack.key, ack.status);
          return false;
        }
        if (CoversOldest(ring, ack)) {
          RetireCovered(ring, ack.key);
          retired = true;
          break;
        }
      }
    }
  }
  return true;
}

bool WaitFile(Ring& ring, const Target& target) {
  uint32_t lastOffset = 0;
  for (int replies = 0;;) {
    Ack ack;
    if (!ReadFileAck(ring, target, ack, lastOffset)) {
      WriteFileAckLine("ACK MISSING FOR ", Oldest(ring), target, lastOffset);
      return RecoverFileBlocks(ring, target);
    }
    if (ack.status != 0) {
      WriteHardwareFailure(kFlashDrive, ack.key, ack.status);
      return false;
    }
    if (CoversOldest(ring, ack)) {
      RetireCovered(ring, ack.key);
      return true;
    }
    if (ack.echo.command == kFileFrameRefuse) {
      WriteFileAckLine("NACK FOR ", Oldest(ring), target, lastOffset);
      return RecoverFileBlocks(ring, target);
    }
    if (++replies >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
}

Ring& FileRing() { return RingOf(WindowRing::kFileBlocks); }

// The blocks of the open file: its address and the frame form it was opened with.
Target FileTarget(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  Target target = FileRing().target;
  target.unitAddress = unitAddress;
  target.driveNo = driveNo;
  target.fileNo = fileNo;
  return target;
}

}  // namespace

const RingKind kFileBlockKind = {.slots = 9,
                                 .ackLength = 12,
                                 .lengthFramed = true,
                                 .statusFailure = kFlashDrive,
                                 .ackCommand = NoCommand,
                                 .putRequest = PutFileBlockRequest,
                                 .readAck = ReadFileBlockAck,
                                 .waitOldest = WaitFile,
                                 .writeAckMissing = nullptr};

}  // namespace window

void StartFileRing(bool longFrames) {
  window::Ring& ring = window::FileRing();
  window::Clear(ring);
  // The long 'H' frames need both: a file opened with window frames and a unit that takes
  // them.
  ring.target = window::Target{};
  ring.target.longFrames = longFrames && RunLink.LongFramesAllowed;
}

void SendFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                   const uint8_t* data, int32_t length) {
  if (!window::CheckBlockLength(length)) return;
  window::Slot slot;
  slot.key = offset;
  if (length > 0) std::memcpy(slot.data, data, length);
  slot.length = length;
  window::SendSlot(window::FileRing(), window::FileTarget(unitAddress, driveNo, fileNo), slot);
}

bool QueueFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                    const uint8_t* data, int32_t length) {
  return window::Queue(window::FileRing(), window::FileTarget(unitAddress, driveNo, fileNo),
                       offset, offset, data, length);
}

bool WaitFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  return window::WaitOldest(window::FileRing(), window::FileTarget(unitAddress, driveNo, fileNo));
}

bool OverlappedWriteFinish(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  return window::Drain(window::FileRing(), window::FileTarget(unitAddress, driveNo, fileNo));
}

}  // namespace firmcaster
