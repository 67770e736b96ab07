// The stop-and-wait carrier, for writes without a window (programmer and MCU flash): one
// record written and confirmed before the next is sent. Records above 128 bytes use the long
// command with a 16-bit length, and the program waits until the request is on the wire before
// it starts the reply time limit. MCU commands carry a result byte in the reply.
//
//   request: [BootAddress] 0x45 0x10 command, address (32), length (8, or 16 when long), data
//   reply:   the echo, address (32), count (8 or 16), and for the MCU a result (8)
#include "QuillSub/QuillSub.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"
#include "serial/PortIo.h"

namespace firmcaster {

namespace window {

namespace {

bool CheckRequestFits(int32_t length, int32_t head) {
  if (length >= 0 && length <= kRequestBufferSize - head) return true;
  TextSink info = InfoSink();
  WriteText(info, "ERROR: block too long for one request (");
  WriteInt(info, length);
  WriteText(info, ")\r\n");
  return false;
}

// "BAD REPLY FOR 00012340 - GOT 1 FC45 $1020 $00012340 16"
void WriteBadReply(uint32_t address, const ReplyEcho& echo, uint32_t flashAddress,
                   uint32_t count) {
  TextSink debug = DebugSink();
  WriteText(debug, "BAD REPLY FOR ");
  WriteHex(debug, address, 8);
  WriteGotEcho(debug, echo);
  WriteText(debug, " $");
  WriteHex(debug, flashAddress, 8);
  WriteText(debug, " ");
  WriteInt(debug, count);
  WriteText(debug, "\r\n");
  WriteBang();
}

}  // namespace

bool StopAndWaitWrite(uint8_t shortCommand, uint8_t longCommand, bool withResult, uint32_t address,
                      const uint8_t* data, int32_t length) {
  const bool wide = length > kWindowBlockSize;
  const int32_t parameters = wide ? 6 : 5;  // address, then the length in 16 or 8 bits
  if (!CheckRequestFits(length, kCommandHeadLength + parameters)) return false;
  const uint8_t command = wide ? longCommand : shortCommand;
  const int32_t replyData = parameters + (withResult ? 1 : 0);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    StartCommand(RunLink.BootAddress, command);
    PutRequestLong(address);
    if (wide) {
      PutRequestWord(static_cast<uint16_t>(length));
    } else {
      PutRequestByte(static_cast<uint8_t>(length));
    }
    for (int32_t i = 0; i < length; ++i) PutRequestByte(data[i]);
    SendCommand(parameters + length);
    if (wide) FlushWrites(RunPort);

    RecvPacket(RunPort, kReplyEchoLength + replyData);
    const ReplyEcho echo = ReadReplyEcho();
    const uint32_t flashAddress = GetReplyLong();
    const uint32_t count = wide ? GetReplyWord() : GetReplyByte();
    const uint8_t result = withResult ? GetReplyByte() : 0;
    if (AcceptReply(echo, RunLink.BootAddress, command) && flashAddress == address &&
        count == static_cast<uint32_t>(length)) {
      if (result == 0) return true;
      WriteHardwareFailure(kMcuFlash, address, result);
      return false;
    }
    WriteBadReply(address, echo, flashAddress, count);
  }
  WriteFailed();
  return false;
}

}  // namespace window

namespace {

class StopAndWaitRecords final : public BlockCarrier {
 public:
  bool Windowed() const override { return false; }
  void StartTransfer(WindowRing, int) const override {}
  void LimitWindow(WindowRing, int) const override {}

  bool Write(const BlockLayout& layout, const window::Target&,
             const CarriedBlock& block) const override {
    return window::StopAndWaitWrite(block.shortCommand, layout.longCommand, layout.withResult,
                                    block.address, block.data, block.length);
  }

  // Each record is confirmed before the next is sent.
  bool Finish(const BlockLayout&, const window::Target&) const override { return true; }
};

}  // namespace

const BlockCarrier& StopAndWaitCarrier() {
  static const StopAndWaitRecords carrier;
  return carrier;
}

}  // namespace firmcaster
