// The buffered carrier: through a proxy that buffers, a programmer or MCU record goes out in
// numbered chunks of up to 128 bytes, acknowledged one by one; the commit then has the proxy's
// unit write the whole record.
//
//   request:         [BootAddress] 0x45 0x10 0x38, offset (16), length (8), data
//   acknowledgement: address, 0x45, 0x10 0x38, offset (16), status (8)
//   commit:          [BootAddress] 0x45 0x10 0x39 (programmer) or 0x3A (MCU), address (32),
//                    length (16); reply: the echo, address (32), length (16), and for the
//                    MCU a result (8)
#include <algorithm>

#include "QuillSub/QuillSub.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"
#include "serial/PortRecord.h"

namespace firmcaster {

namespace window {

namespace {

constexpr int32_t kCommitParameters = 6;  // address, length

uint8_t ChunkCommand(const Target&) { return kCmdChunk; }

int32_t PutChunkRequest(const Target&, const Slot& slot) {
  PutCommandHead(RunLink.BootAddress, kCmdChunk);
  PutRequestWord(static_cast<uint16_t>(slot.key));
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return kCommandHeadLength + 3 + slot.length;
}

void ReadChunkAck(Ack& ack) {
  ack.echo = ReadReplyEcho();
  ack.key = GetReplyWord();
  ack.status = GetReplyByte();
}

void WriteChunkAckMissing(const Slot& oldest, const Ack& ack) {
  WriteKeyedAckMissing(4, oldest, ack);
}

}  // namespace

const RingKind kChunkKind = {.slots = 17,
                             .ackLength = 7,
                             .lengthFramed = false,
                             .statusFailure = nullptr,
                             .ackCommand = ChunkCommand,
                             .putRequest = PutChunkRequest,
                             .readAck = ReadChunkAck,
                             .waitOldest = WaitSelective,
                             .writeAckMissing = WriteChunkAckMissing};

bool BufferedWrite(Ring& chunks, uint8_t commitCommand, bool withResult, uint32_t address,
                   const uint8_t* data, int32_t length) {
  if (length < 0 || length > 0xFFFF) {
    TextSink info = InfoSink();
    WriteText(info, "ERROR: block too long for the buffered protocol (");
    WriteInt(info, length);
    WriteText(info, ")\r\n");
    return false;
  }
  const Target target;
  for (int32_t offset = 0; offset < length; offset += kWindowBlockSize) {
    const int32_t chunk = std::min(kWindowBlockSize, length - offset);
    if (!Queue(chunks, target, static_cast<uint32_t>(offset), 0, data + offset, chunk)) {
      return false;
    }
  }
  if (!Drain(chunks, target)) return false;

  const int32_t replyData = kCommitParameters + (withResult ? 1 : 0);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    StartCommand(RunLink.BootAddress, commitCommand);
    PutRequestLong(address);
    PutRequestWord(static_cast<uint16_t>(length));
    SendCommand(kCommitParameters);
    RecvPacket(RunPort, kReplyEchoLength + replyData);
    const ReplyEcho echo = ReadReplyEcho();
    const uint32_t flashAddress = GetReplyLong();
    const uint16_t committed = GetReplyWord();
    const uint8_t result = withResult ? GetReplyByte() : 0;
    if (AcceptReply(echo, RunLink.BootAddress, commitCommand) && flashAddress == address &&
        committed == static_cast<uint16_t>(length)) {
      // A commit the unit could not carry out is a plain failure: the hardware-failure
      // message belongs to the acknowledged blocks and the stop-and-wait writes.
      return result == 0;
    }
  }
  WriteFailed();
  return false;
}

}  // namespace window

namespace {

class BufferedChunks final : public BlockCarrier {
 public:
  bool Windowed() const override { return false; }

  void StartTransfer(WindowRing, int) const override {
    WriteText(InfoSink(), "-- using buffered protocol\r\n");
  }

  // The chunks keep their own window, whatever the transfer's.
  void LimitWindow(WindowRing, int) const override {}

  bool Write(const BlockLayout& layout, const window::Target&,
             const CarriedBlock& block) const override {
    return window::BufferedWrite(window::RingOf(layout.chunks), layout.commitCommand,
                                 layout.withResult, block.address, block.data, block.length);
  }

  // Every chunk is acknowledged before its commit, and the commit is answered.
  bool Finish(const BlockLayout&, const window::Target&) const override { return true; }
};

}  // namespace

const BlockCarrier& BufferedCarrier() {
  static const BufferedChunks carrier;
  return carrier;
}

}  // namespace firmcaster
