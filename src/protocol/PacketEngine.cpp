#include "protocol/PacketEngine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "serial/PortIo.h"

namespace firmcaster {

PacketEngineState CurrentExchange;
StrayReplyRecord StrayReplies;

namespace {

constexpr uint8_t kLengthHeaderMark = 0xF1;
constexpr int32_t kLengthHeaderSize = 2;
constexpr int32_t kProxyHeaderSize = 5;
constexpr int32_t kCrcSize = 2;
constexpr int32_t kDumpLimit = 17;
// How long SlidePacket keeps shifting the stream in search of a good frame.
constexpr uint32_t kSlideLimitMs = 100;

// The engine's CRC accumulator: 0xFFFF between uses.
uint16_t CrcAccumulator = 0xFFFF;

// The request as it last went out, to tell a request sent again (a retry, a poll) from a
// new one: only a reply to a request sent once can be told from the answer to a retry.
int32_t lastSentLength = 0;
bool requestChanged = true;
int32_t sentCopies = 0;
// The address of the request before the one last sent: a reply from it may be that
// request's late answer rather than another unit's.
int32_t earlierAddress = -1;
int32_t lastAddress = -1;

// The last reply accepted, and whether a second copy of it is being looked for.
constexpr int32_t kReplyHeadLength = 4;
struct AcceptedReply {
  int32_t length = 0;       // the frame without a length header: proxy header, packet, CRC
  int32_t packetStart = 0;  // 5 behind a proxy header
  uint8_t head[kReplyHeadLength] = {};
  int32_t headLength = 0;
  int32_t sends = 0;
  bool watching = false;
};
AcceptedReply lastAccepted;

// Works on received data together with its CRC bytes, where 0 means a good frame. An empty range
// gives 0xFFFF and so does not pass as good.
uint16_t CrcOver(const uint8_t* bytes, int32_t count) {
  CrcAccumulator = 0xFFFF;
  for (int32_t i = 0; i < count; ++i) CrcAccumulator = CrcUpdate(CrcAccumulator, bytes[i]);
  const uint16_t result = CrcAccumulator;
  CrcAccumulator = 0xFFFF;
  return result;
}

bool TraceOn() { return TraceDepth > 0; }

// "01 45 10" for up to 17 bytes, "..." directly after when there are more.
void WriteHexDump(TextSink sink, const uint8_t* bytes, int32_t count) {
  const int32_t shown = std::min(count, kDumpLimit);
  for (int32_t i = 0; i < shown; ++i) {
    if (i > 0) sink.Put(' ');
    WriteHex(sink, bytes[i], 2);
  }
  if (count > kDumpLimit) WriteText(sink, "...");
}

// Printable bytes as themselves, every other byte as "_".
void WriteTextDump(TextSink sink, const uint8_t* bytes, int32_t count) {
  const int32_t shown = std::min(count, kDumpLimit);
  for (int32_t i = 0; i < shown; ++i) {
    const uint8_t b = bytes[i];
    sink.Put(b >= 0x20 && b <= 0x7F ? static_cast<char>(b) : '_');
  }
  if (count > kDumpLimit) WriteText(sink, "...");
}

// Reply bytes a different request no longer wants.
void DiscardWaitingReply() {
  if (CurrentExchange.replyCount <= 0) return;
  TextSink detail = DetailSink();
  WriteText(detail, "[DISCARD (");
  WriteInt(detail, CurrentExchange.replyCount);
  WriteText(detail, ") ");
  WriteHexDump(detail, CurrentExchange.reply, CurrentExchange.replyCount);
  WriteText(detail, "]\r\n");
  CurrentExchange.replyCount = 0;
  CurrentExchange.proxyHeaderSeen = false;
}

// Unlike DiscardWaitingReply this also sets previousLength to 0, so the same request put again
// counts as new and is really sent.
void DropReply() {
  CurrentExchange.previousLength = 0;
  CurrentExchange.replyCount = 0;
  CurrentExchange.receivedCount = 0;
  CurrentExchange.proxyHeaderSeen = false;
}

void WriteBadCrc() {
  TextSink detail = DetailSink();
  WriteText(detail, "[BAD CRC (");
  WriteInt(detail, CurrentExchange.replyCount);
  WriteText(detail, ") ");
  WriteHexDump(detail, CurrentExchange.reply, CurrentExchange.replyCount);
  WriteText(detail, "] {");
  WriteTextDump(detail, CurrentExchange.reply, CurrentExchange.replyCount);
  WriteText(detail, "}\r\n");
}

// Looks at the bytes that have arrived since the accepted reply (without waiting for more)
// for a second well-framed copy of it from the same address: another unit at that address
// answered the same request. Such a copy is counted and taken off the line. `last`: the next
// request goes out now, so the watch ends.
void LookForSecondReply(PortRecord& port, bool last) {
  if (!lastAccepted.watching) return;
  if (port.IsOpen() && RunSerialLink.ReceiveStagingCount < kStagingSize) {
    const int32_t got =
        ReadCommPortOverlapped(port, ReceiveStaging + RunSerialLink.ReceiveStagingCount,
                               kStagingSize - RunSerialLink.ReceiveStagingCount);
    if (got > 0) {
      RunSerialLink.ReceiveStagingCount += got;
      RunSerialLink.TotalBytesReceived += got;
    }
  }
  const int32_t waiting = RunSerialLink.ReceiveStagingCount;
  const int32_t at = waiting >= kLengthHeaderSize && ReceiveStaging[0] == kLengthHeaderMark
                         ? kLengthHeaderSize
                         : 0;
  if (waiting - at < lastAccepted.length) {
    if (last) lastAccepted.watching = false;
    return;
  }
  lastAccepted.watching = false;
  const uint8_t* frame = ReceiveStaging + at;
  if (CrcOver(frame, lastAccepted.length) != 0 ||
      std::memcmp(frame + lastAccepted.packetStart, lastAccepted.head,
                  static_cast<size_t>(lastAccepted.headLength)) != 0) {
    return;
  }
  const uint8_t address = lastAccepted.head[0];
  ++StrayReplies.secondReplies[address];
  TextSink debug = DebugSink();
  WriteText(debug, "[SECOND REPLY (");
  WriteInt(debug, lastAccepted.length);
  WriteText(debug, ") ");
  WriteHexDump(debug, frame, lastAccepted.length);
  WriteText(debug, "] - two units answer at address ");
  WriteInt(debug, address);
  WriteText(debug, "\r\n");
  const int32_t taken = at + lastAccepted.length;
  std::memmove(ReceiveStaging, ReceiveStaging + taken, static_cast<size_t>(waiting - taken));
  RunSerialLink.ReceiveStagingCount = waiting - taken;
}

void SendFrame(PortRecord& port, int32_t n, bool lengthHeader) {
  if (n != CurrentExchange.requestLength) {
    TextSink info = InfoSink();
    WriteText(info, "ERROR: SendPacket(");
    WriteInt(info, n);
    WriteText(info, "): Write size error:");
    WriteInt(info, CurrentExchange.requestLength);
    WriteText(info, "\r\n");
    return;
  }

  sentCopies = !requestChanged && n == lastSentLength ? sentCopies + 1 : 1;
  if (n > 0 && CurrentExchange.request[0] != lastAddress) {
    earlierAddress = lastAddress;
    lastAddress = CurrentExchange.request[0];
  }
  lastSentLength = n;
  requestChanged = false;
  LookForSecondReply(port, true);

  bool suppressed = false;
  if (CurrentExchange.requestLength != CurrentExchange.previousLength) {
    // A shorter copy of the previous request: the waiting bytes answer something else.
    CurrentExchange.previousLength = CurrentExchange.requestLength;
    DiscardWaitingReply();
  } else if (CurrentExchange.replyCount != 0) {
    // A retry whose reply is already waiting: the unit has answered, do not ask again.
    TextSink detail = DetailSink();
    WriteText(detail, "<SUPPRESS (");
    WriteInt(detail, n);
    WriteText(detail, ") ");
    WriteHexDump(detail, CurrentExchange.request, n);
    WriteText(detail, ">\r\n");
    suppressed = true;
  }

  if (!suppressed) {
    TextSink detail = DetailSink();
    uint8_t proxyHeader[kProxyHeaderSize];
    const int32_t headerLength = RunLink.ProxyMode ? kProxyHeaderSize : 0;
    if (RunLink.ProxyMode) {
      proxyHeader[0] = RunLink.ProxyAddress;
      proxyHeader[1] = 'G';
      proxyHeader[2] = '>';
      proxyHeader[3] = RunLink.ProxyPort;
      proxyHeader[4] = static_cast<uint8_t>(n & 0xFF);
    }
    if (RunLink.ProxyMode || lengthHeader) {
      const uint8_t lengthBytes[kLengthHeaderSize] = {
          kLengthHeaderMark, static_cast<uint8_t>((n + kCrcSize + headerLength) & 0xFF)};
      TransmitBlock(port, lengthBytes, kLengthHeaderSize);
      if (TraceOn()) {
        WriteText(detail, "<LENGTH HEADER ");
        WriteHexDump(detail, lengthBytes, kLengthHeaderSize);
        WriteText(detail, "> ");
      }
    }
    CrcAccumulator = 0xFFFF;
    if (RunLink.ProxyMode) {
      TransmitBlock(port, proxyHeader, kProxyHeaderSize);
      if (TraceOn()) {
        WriteText(detail, "<PROXY HEADER ");
        WriteHexDump(detail, proxyHeader, kProxyHeaderSize);
        WriteText(detail, "> ");
      }
      for (uint8_t b : proxyHeader) CrcAccumulator = CrcUpdate(CrcAccumulator, b);
    }
    TransmitBlock(port, CurrentExchange.request, n);
    if (TraceOn()) {
      WriteText(detail, "<SEND (");
      WriteInt(detail, n);
      WriteText(detail, ") ");
      WriteHexDump(detail, CurrentExchange.request, n);
      WriteText(detail, ">");
    }
    for (int32_t i = 0; i < n; ++i) CrcAccumulator = CrcUpdate(CrcAccumulator, CurrentExchange.request[i]);
    const uint8_t crcBytes[kCrcSize] = {static_cast<uint8_t>(CrcAccumulator & 0xFF),
                                        static_cast<uint8_t>(CrcAccumulator >> 8)};
    CrcAccumulator = 0xFFFF;
    TransmitBlock(port, crcBytes, kCrcSize);
    if (TraceOn()) {
      WriteText(detail, " <CRC ");
      WriteHexDump(detail, crcBytes, kCrcSize);
      WriteText(detail, ">\r\n");
    }
  }

  // The whole frame goes out as one write, so the caller can go on at once.
  const int32_t staged = RunSerialLink.TransmitStagingCount;
  const int32_t started = WriteCommPortOverlapped(port, TransmitStaging, staged);
  if (started < staged) {
    WriteText(DebugSink(), "<TRANSMIT FAIL>\r\n");
  } else {
    RunSerialLink.TotalBytesSent += staged;
    RunSerialLink.TransmitStagingCount = 0;
  }
  CurrentExchange.requestLength = 0;
  CurrentExchange.receivedCount = 0;
  CurrentExchange.readPosition = 0;
}

// Collects n more bytes of the current reply (the CRC and proxy header are added at the
// start of a reply). Bytes already waiting in the reply buffer are used first.
bool ReceiveReply(PortRecord& port, int32_t n) {
  // Added once per reply: asking for 10 bytes through a proxy reads 17, and a later partial
  // receive of 5 more reads exactly 5.
  if (CurrentExchange.receivedCount == 0)
    n += kCrcSize + (RunLink.ProxyMode ? kProxyHeaderSize : 0);

  // After a suppressed retry or a successful slide the buffer can already hold the whole reply.
  // Then n drops to 0 here and the port is not read at all.
  const int32_t waiting = std::max(0, CurrentExchange.replyCount - CurrentExchange.receivedCount);
  const int32_t k = std::max(0, std::min(waiting, n));
  CurrentExchange.receivedCount += k;
  n -= k;

  // Checked before reading, because ReceiveBlock writes straight into the reply buffer at
  // receivedCount.
  if (n < 0 || CurrentExchange.receivedCount + n > kReplyBufferSize) {
    // Whatever a unit announces, nothing is read past the reply buffer.
    TextSink debug = DebugSink();
    WriteText(debug, "[REPLY TOO LONG (");
    WriteInt(debug, CurrentExchange.receivedCount + n);
    WriteText(debug, ")]\r\n");
    DropReply();
    return false;
  }

  while (n > 0) {
    int32_t got = ReceiveBlock(port, CurrentExchange.reply + CurrentExchange.receivedCount, n);
    if (got <= 0) break;
    // A short read ends the attempt and drops what came, while a read that returns nothing leaves
    // the loop and is reported after it.
    if (got < n) {
      const int32_t have = CurrentExchange.receivedCount + got;
      TextSink debug = DebugSink();
      TextSink detail = DetailSink();
      WriteText(debug, "[PARTIAL RECV (");
      WriteInt(debug, CurrentExchange.replyCount);
      WriteText(debug, ") ");
      WriteHexDump(debug, CurrentExchange.reply, have);
      WriteText(debug, "]");
      WriteText(detail, " {");
      WriteTextDump(detail, CurrentExchange.reply, have);
      WriteText(detail, "}");
      WriteText(debug, " - missing ");
      WriteInt(debug, n - got);
      WriteText(debug, " bytes\r\n");
      DropReply();
      return false;
    }
    if (CurrentExchange.receivedCount == 0 && got > 1 && CurrentExchange.reply[0] == kLengthHeaderMark) {
      // A length header in front of the reply: drop it and read two more bytes.
      if (TraceOn()) {
        TextSink detail = DetailSink();
        WriteText(detail, "[LENGTH HEADER ");
        WriteHexDump(detail, CurrentExchange.reply, kLengthHeaderSize);
        WriteText(detail, "] ");
      }
      std::memmove(CurrentExchange.reply, CurrentExchange.reply + kLengthHeaderSize, got - kLengthHeaderSize);
      // Taking the header off the count makes the loop fetch the missing bytes: with 12 wanted and
      // a header in front, the first read yields 10 reply bytes and the next pass asks for 2.
      got -= kLengthHeaderSize;
    }
    if (RunLink.ProxyMode && CurrentExchange.receivedCount == 0 && got >= kProxyHeaderSize) {
      if (CurrentExchange.reply[1] == 'G' && CurrentExchange.reply[2] == '?') {
        if (TraceOn()) {
          TextSink detail = DetailSink();
          WriteText(detail, "[PROXY HEADER ");
          WriteHexDump(detail, CurrentExchange.reply, kProxyHeaderSize);
          WriteText(detail, "] ");
        }
        // The header stays in the buffer because the CRC covers it, and only the read position
        // skips it, so the getters start at the unit's own reply.
        CurrentExchange.readPosition = kProxyHeaderSize;
        CurrentExchange.proxyHeaderSeen = true;
      } else {
        WriteText(DetailSink(), "[PROXY HEADER MISSING] ");
      }
    }
    CurrentExchange.receivedCount += got;
    n -= got;
    CurrentExchange.replyCount = CurrentExchange.receivedCount;
  }
  if (n == 0) return true;

  TextSink debug = DebugSink();
  if (CurrentExchange.replyCount > 0) {
    WriteText(debug, "[INCOMPLETE RECV (");
    WriteInt(debug, CurrentExchange.replyCount);
    WriteText(debug, ") ");
    WriteHexDump(debug, CurrentExchange.reply, CurrentExchange.replyCount);
    WriteText(debug, "] - missing ");
    WriteInt(debug, n);
    WriteText(debug, " bytes\r\n");
  } else {
    WriteText(debug, "[NO DATA]\r\n");
  }
  // Forgetting the previous request as well lets a retry go out again instead of being matched
  // against a broken reply.
  DropReply();
  return false;
}

}  // namespace

// Leaves the old request bytes and previousLength in place, as PutRequestByte needs them for its
// comparison.
void StartRequest() { CurrentExchange.requestLength = 0; }

void PutRequestByte(uint8_t b) {
  if (CurrentExchange.requestLength < CurrentExchange.previousLength && CurrentExchange.request[CurrentExchange.requestLength] == b) {
    // Still the same as the previous request.
    ++CurrentExchange.requestLength;
    return;
  }
  if (CurrentExchange.requestLength < kRequestBufferSize) {
    if (CurrentExchange.requestLength >= lastSentLength ||
        CurrentExchange.request[CurrentExchange.requestLength] != b) {
      requestChanged = true;
    }
    CurrentExchange.request[CurrentExchange.requestLength++] = b;
    CurrentExchange.previousLength = CurrentExchange.requestLength;
  }
  DiscardWaitingReply();
}

// Words and longs go high byte first, unlike the CRC.
void PutRequestWord(uint16_t value) {
  PutRequestByte(static_cast<uint8_t>(value >> 8));
  PutRequestByte(static_cast<uint8_t>(value & 0xFF));
}

void PutRequestLong(uint32_t value) {
  PutRequestWord(static_cast<uint16_t>(value >> 16));
  PutRequestWord(static_cast<uint16_t>(value & 0xFFFF));
}

void SendPacket(PortRecord& port, int32_t n) { SendFrame(port, n, false); }

void SendLengthFramePacket(PortRecord& port, int32_t n) { SendFrame(port, n, true); }

// True means that the bytes arrived, not that the frame was good. When the slide finds nothing the
// buffer is empty, the getters return 0 and FinishReply returns false, so the caller has to rely
// on FinishReply for the verdict.
bool RecvPacket(PortRecord& port, int32_t n) {
  if (!ReceiveReply(port, n)) return false;
  if (CrcOver(CurrentExchange.reply, CurrentExchange.replyCount) != 0) {
    WriteBadCrc();
    SlidePacket(port);
  }
  CurrentExchange.requestLength = 0;
  CurrentExchange.receivedCount = 0;
  return true;
}

// For replies whose length is learned from their first part. receivedCount is kept, so the next
// call continues the same reply, and the CRC is left to FinishReply.
bool RecvPartialPacket(PortRecord& port, int32_t n) { return ReceiveReply(port, n); }

// Reading past the end gives 0 and leaves the position at replyCount. That is beyond the data end
// FinishReply expects, so reading too much is still noticed there.
uint8_t GetReplyByte() {
  if (CurrentExchange.readPosition < 0 || CurrentExchange.readPosition >= CurrentExchange.replyCount) return 0;
  return CurrentExchange.reply[CurrentExchange.readPosition++];
}

uint16_t GetReplyWord() {
  const uint16_t high = GetReplyByte();
  // The high byte is fetched in its own statement because C++ does not fix which operand of | is
  // evaluated first. Bytes 12 34 give 0x1234.
  return static_cast<uint16_t>((high << 8) | GetReplyByte());
}

uint32_t GetReplyLong() {
  const uint32_t high = GetReplyWord();
  return (high << 16) | GetReplyWord();
}

bool FinishReply(PortRecord& port) {
  if (CurrentExchange.replyCount < 4) return false;
  bool result = false;
  if (CrcOver(CurrentExchange.reply, CurrentExchange.replyCount) == 0) {
    const int32_t end = CurrentExchange.replyCount - kCrcSize;
    if (TraceOn()) {
      int32_t start = 0;
      int32_t m = end;
      if (RunLink.ProxyMode && CurrentExchange.proxyHeaderSeen && end >= 7) {
        start = kProxyHeaderSize;
        m = CurrentExchange.replyCount - 7;
      }
      TextSink detail = DetailSink();
      WriteText(detail, "[RECV (");
      WriteInt(detail, m);
      WriteText(detail, ") ");
      WriteHexDump(detail, CurrentExchange.reply + start, m);
      WriteText(detail, "] [CRC ");
      WriteHexDump(detail, CurrentExchange.reply + end, kCrcSize);
      WriteText(detail, "]\r\n");
    }
    if (CurrentExchange.readPosition != end) {
      TextSink debug = DebugSink();
      WriteText(debug, "READ ERROR: final position=");
      WriteInt(debug, CurrentExchange.readPosition);
      WriteText(debug, ", should be at=");
      WriteInt(debug, end);
      WriteText(debug, "\r\n");
    }
    result = CurrentExchange.readPosition == end;
    lastAccepted.watching = false;
    lastAccepted.length = 0;
    if (result) {
      const int32_t start =
          RunLink.ProxyMode && CurrentExchange.proxyHeaderSeen ? kProxyHeaderSize : 0;
      lastAccepted.length = CurrentExchange.replyCount;
      lastAccepted.packetStart = start;
      lastAccepted.headLength = std::clamp(end - start, 0, kReplyHeadLength);
      std::memcpy(lastAccepted.head, CurrentExchange.reply + start,
                  static_cast<size_t>(lastAccepted.headLength));
      lastAccepted.sends = sentCopies;
    }
    CurrentExchange.previousLength = 0;
    CurrentExchange.replyCount = 0;
    CurrentExchange.proxyHeaderSeen = false;
  } else {
    WriteBadCrc();
    SlidePacket(port);
  }
  CurrentExchange.requestLength = 0;
  CurrentExchange.receivedCount = 0;
  CurrentExchange.readPosition = 0;
  return result;
}

// Moves a window of fixed size s along the stream, dropping the oldest byte and reading one new
// byte at the end. With one stray byte in front of a 12-byte frame, the first shift already
// completes the frame. On success replyCount and previousLength are left alone, so the frame can
// be read; on failure both are cleared and a retry is sent again.
void SlidePacket(PortRecord& port) {
  const int32_t s = CurrentExchange.replyCount;
  if (s <= 0 || s > kReplyBufferSize) {
    CurrentExchange.previousLength = 0;
    CurrentExchange.replyCount = 0;
    CurrentExchange.proxyHeaderSeen = false;
    return;
  }
  const uint32_t start = platform::TickCount();
  TextSink detail = DetailSink();
  for (;;) {
    std::memmove(CurrentExchange.reply, CurrentExchange.reply + 1, s - 1);
    if (ReceiveBlock(port, CurrentExchange.reply + s - 1, 1) != 1) {
      WriteText(detail, "[NO MORE DATA FOR SLIDE PACKET (");
      WriteInt(detail, s - 1);
      WriteText(detail, ") ");
      WriteHexDump(detail, CurrentExchange.reply, s - 1);
      WriteText(detail, "]\r\n");
      CurrentExchange.previousLength = 0;
      CurrentExchange.replyCount = 0;
      CurrentExchange.proxyHeaderSeen = false;
      return;
    }
    if (CrcOver(CurrentExchange.reply, s) == 0) {
      WriteText(detail, "[SLIDE PACKET GOOD CRC (");
      WriteInt(detail, s);
      WriteText(detail, ") ");
      WriteHexDump(detail, CurrentExchange.reply, s);
      WriteText(detail, "]\r\n");
      return;
    }
    // The unsigned difference stays right when the tick counter wraps around.
    if (platform::TickCount() - start > kSlideLimitMs) {
      WriteText(detail, "[SLIDE PACKET TIMEOUT (");
      WriteInt(detail, s);
      WriteText(detail, ") ");
      WriteHexDump(detail, CurrentExchange.reply, s);
      WriteText(detail, "]\r\n");
      CurrentExchange.previousLength = 0;
      CurrentExchange.replyCount = 0;
      CurrentExchange.proxyHeaderSeen = false;
      FlushWrites(port);
      return;
    }
  }
}

void WatchForSecondReply(PortRecord& port) {
  if (lastAccepted.length <= 0 || lastAccepted.headLength < 1 || lastAccepted.sends != 1) return;
  lastAccepted.watching = true;
  LookForSecondReply(port, false);
}

void CountForeignReply(uint8_t asked, uint8_t answered) {
  TextSink debug = DebugSink();
  WriteText(debug, "-- reply to address ");
  WriteInt(debug, asked);
  WriteText(debug, " came from address ");
  WriteInt(debug, answered);
  if (answered == earlierAddress) {
    // Most likely the late answer to the request before, from the unit asked then.
    WriteText(debug, " (the address asked before)\r\n");
    return;
  }
  WriteText(debug, "\r\n");
  ++StrayReplies.foreignReplies[asked];
  StrayReplies.foreignAddress[asked] = answered;
}

void ClearStrayReplies() { StrayReplies = StrayReplyRecord{}; }

std::string StrayReplyText(uint8_t address) {
  if (StrayReplies.secondReplies[address] > 0) {
    return "Two units answer at address " + std::to_string(address);
  }
  if (StrayReplies.foreignReplies[address] > 0) {
    return "A reply to address " + std::to_string(address) + " came from address " +
           std::to_string(StrayReplies.foreignAddress[address]);
  }
  return {};
}

void ResetPacketEngine() {
  CurrentExchange.requestLength = 0;
  CurrentExchange.previousLength = 0;
  CurrentExchange.replyCount = 0;
  CurrentExchange.receivedCount = 0;
  CurrentExchange.readPosition = 0;
  CurrentExchange.proxyHeaderSeen = false;
  CrcAccumulator = 0xFFFF;
  lastSentLength = 0;
  requestChanged = true;
  sentCopies = 0;
  earlierAddress = -1;
  lastAddress = -1;
  lastAccepted = AcceptedReply{};
  ClearStrayReplies();
}

}  // namespace firmcaster
