// MCU flash programming: MCU blocks in the duplex window, acknowledged cumulatively by their
// sequence number (go-back-N after a damaged acknowledgement); through a buffering proxy as
// chunks plus a commit; otherwise stop-and-wait.
//
//   request:         [BootAddress] 0x45 0x10 0x41 (0x31 on H8S2145 units), sequence word (16),
//                    address (32), length (8), data
//   acknowledgement: address, 0x45, 0x10 0x41 (0x31), sequence word (16), address (32), one
//                    byte, result (8)
#include "QuillSub/QuillSub.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"

namespace firmcaster {

namespace window {

namespace {

// The unit type alone picks the command, and the ring kind below uses this same function for
// matching acknowledgements, so request and expected echo cannot drift apart.
uint8_t McuBlockCommand(const Target& target) {
  return target.h8s2145 ? kCmdMcuWindowBlockH8S2145 : kCmdMcuWindowBlock;
}

// Writes the fields in wire order and returns the byte count of the request. The 7 is sequence
// word (2), address (4) and length (1), so a 128-byte block gives the command head plus 135. The
// count must equal the bytes put, because SendPacket sends nothing when the two differ.
int32_t PutMcuBlockRequest(const Target& target, const Slot& slot) {
  PutCommandHead(RunLink.BootAddress, McuBlockCommand(target));
  PutRequestWord(static_cast<uint16_t>(slot.key));
  PutRequestLong(slot.address);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return kCommandHeadLength + 7 + slot.length;
}

// Each getter moves the read position on, so the order of these calls is the layout of the
// acknowledgement.
void ReadMcuBlockAck(Ack& ack) {
  ack.echo = ReadReplyEcho();
  ack.key = GetReplyWord();
  ack.flashAddress = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

// "ACK MISSING FOR 0003 - GOT 1 FC45 $1041 0002 $00001000 128"
void WriteMcuAckMissing(const Slot& oldest, const Ack& ack) {
  TextSink debug = DebugSink();
  WriteText(debug, "ACK MISSING FOR ");
  WriteHex(debug, oldest.key & kSequenceMask, 4);
  WriteGotEcho(debug, ack.echo);
  WriteText(debug, " ");
  WriteHex(debug, ack.key & kSequenceMask, 4);
  WriteText(debug, " $");
  WriteHex(debug, ack.flashAddress, 8);
  WriteText(debug, " ");
  WriteInt(debug, ack.extra);
  WriteText(debug, "\r\n");
}

Target McuTarget(const Unit& unit) {
  Target target;
  target.h8s2145 = SendsH8BlockRequests(unit.McuType);
  return target;
}

}  // namespace

// The 12 acknowledgement bytes are address (1), 0x45 (1), command (2), sequence word (2), flash
// address (4), extra byte (1) and result (1), without CRC or proxy header, which ReceiveReply adds
// itself.
const RingKind kMcuBlockKind = {.slots = 17,
                                .ackLength = 12,
                                .lengthFramed = false,
                                .statusFailure = kMcuFlash,
                                .ackCommand = McuBlockCommand,
                                .putRequest = PutMcuBlockRequest,
                                .readAck = ReadMcuBlockAck,
                                .waitOldest = WaitCumulative,
                                .writeAckMissing = WriteMcuAckMissing};

}  // namespace window

using window::RingOf;

namespace {

const BlockLayout kMcuLayout = {.window = WindowRing::kMcuBlocks,
                                .chunks = WindowRing::kMcuChunks,
                                .commitCommand = kCmdMcuCommit,
                                .longCommand = kCmdMcuLongBlock,
                                .withResult = true,
                                .sequenced = true};

}  // namespace

bool WriteMcuBlock(const Unit& unit, uint32_t address, const uint8_t* data, int32_t length,
                   bool firstPiece) {
  const window::Target target = window::McuTarget(unit);
  return LinkCarrier().Write(
      kMcuLayout, target,
      {target.h8s2145 ? kCmdMcuBlockH8S2145 : kCmdMcuBlock, address, data, length, firstPiece});
}

bool WaitMcuBlock(const Unit& unit) {
  return window::WaitOldest(RingOf(WindowRing::kMcuBlocks), window::McuTarget(unit));
}

bool FinishMcuBlocks(const Unit& unit) {
  return LinkCarrier().Finish(kMcuLayout, window::McuTarget(unit));
}

// Works on the kMcuBlocks ring, which the chunk and stop-and-wait paths of WriteMcuBlock do not
// fill.
bool DrainMcuBlocks(const Unit& unit) {
  return window::Drain(RingOf(WindowRing::kMcuBlocks), window::McuTarget(unit));
}

}  // namespace firmcaster
