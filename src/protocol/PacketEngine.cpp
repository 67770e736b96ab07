#include "protocol/PacketEngine.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "wire/Crc16.h"
#include "serial/PortIo.h"

int32_t ShortReplyTimeout = 50;
bool ProxyMode = false;
uint8_t ProxyAddress = 0;
uint8_t ProxyPort = 0;
PacketEngineState Engine;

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
  if (Engine.replyCount <= 0) return;
  TextSink detail = DetailSink();
  WriteText(detail, "[DISCARD (");
  WriteInt(detail, Engine.replyCount);
  WriteText(detail, ") ");
  WriteHexDump(detail, Engine.reply, Engine.replyCount);
  WriteText(detail, "]\r\n");
  Engine.replyCount = 0;
  Engine.proxyHeaderSeen = false;
}

void DropReply() {
  Engine.previousLength = 0;
  Engine.replyCount = 0;
  Engine.receivedCount = 0;
  Engine.proxyHeaderSeen = false;
}

void WriteBadCrc() {
  TextSink detail = DetailSink();
  WriteText(detail, "[BAD CRC (");
  WriteInt(detail, Engine.replyCount);
  WriteText(detail, ") ");
  WriteHexDump(detail, Engine.reply, Engine.replyCount);
  WriteText(detail, "] {");
  WriteTextDump(detail, Engine.reply, Engine.replyCount);
  WriteText(detail, "}\r\n");
}

void SendFrame(PortRecord& port, int32_t n, bool lengthHeader) {
  if (n != Engine.requestLength) {
    TextSink info = InfoSink();
    WriteText(info, "ERROR: SendPacket(");
    WriteInt(info, n);
    WriteText(info, "): Write size error:");
    WriteInt(info, Engine.requestLength);
    WriteText(info, "\r\n");
    return;
  }

  bool suppressed = false;
  if (Engine.requestLength != Engine.previousLength) {
    // A shorter copy of the previous request: the waiting bytes answer something else.
    Engine.previousLength = Engine.requestLength;
    DiscardWaitingReply();
  } else if (Engine.replyCount != 0) {
    // A retry whose reply is already waiting: the unit has answered, do not ask again.
    TextSink detail = DetailSink();
    WriteText(detail, "<SUPPRESS (");
    WriteInt(detail, n);
    WriteText(detail, ") ");
    WriteHexDump(detail, Engine.request, n);
    WriteText(detail, ">\r\n");
    suppressed = true;
  }

  if (!suppressed) {
    TextSink detail = DetailSink();
    uint8_t proxyHeader[kProxyHeaderSize];
    const int32_t headerLength = ProxyMode ? kProxyHeaderSize : 0;
    if (ProxyMode) {
      proxyHeader[0] = ProxyAddress;
      proxyHeader[1] = 'G';
      proxyHeader[2] = '>';
      proxyHeader[3] = ProxyPort;
      proxyHeader[4] = static_cast<uint8_t>(n & 0xFF);
    }
    if (ProxyMode || lengthHeader) {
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
    if (ProxyMode) {
      TransmitBlock(port, proxyHeader, kProxyHeaderSize);
      if (TraceOn()) {
        WriteText(detail, "<PROXY HEADER ");
        WriteHexDump(detail, proxyHeader, kProxyHeaderSize);
        WriteText(detail, "> ");
      }
      for (uint8_t b : proxyHeader) CrcAccumulator = CrcUpdate(CrcAccumulator, b);
    }
    TransmitBlock(port, Engine.request, n);
    if (TraceOn()) {
      WriteText(detail, "<SEND (");
      WriteInt(detail, n);
      WriteText(detail, ") ");
      WriteHexDump(detail, Engine.request, n);
      WriteText(detail, ">");
    }
    for (int32_t i = 0; i < n; ++i) CrcAccumulator = CrcUpdate(CrcAccumulator, Engine.request[i]);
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
  const int32_t staged = TransmitStagingCount;
  const int32_t started = WriteCommPortOverlapped(port, TransmitStaging, staged);
  if (started < staged) {
    WriteText(DebugSink(), "<TRANSMIT FAIL>\r\n");
  } else {
    TotalBytesSent += staged;
    TransmitStagingCount = 0;
  }
  Engine.requestLength = 0;
  Engine.receivedCount = 0;
  Engine.readPosition = 0;
}

// Collects n more bytes of the current reply (the CRC and proxy header are added at the
// start of a reply). Bytes already waiting in the reply buffer are used first.
bool ReceiveReply(PortRecord& port, int32_t n) {
  if (Engine.receivedCount == 0) n += kCrcSize + (ProxyMode ? kProxyHeaderSize : 0);

  const int32_t waiting = std::max(0, Engine.replyCount - Engine.receivedCount);
  const int32_t k = std::max(0, std::min(waiting, n));
  Engine.receivedCount += k;
  n -= k;

  if (n < 0 || Engine.receivedCount + n > kReplyBufferSize) {
    // Whatever a unit announces, nothing is read past the reply buffer.
    TextSink debug = DebugSink();
    WriteText(debug, "[REPLY TOO LONG (");
    WriteInt(debug, Engine.receivedCount + n);
    WriteText(debug, ")]\r\n");
    DropReply();
    return false;
  }

  while (n > 0) {
    int32_t got = ReceiveBlock(port, Engine.reply + Engine.receivedCount, n);
    if (got <= 0) break;
    if (got < n) {
      const int32_t have = Engine.receivedCount + got;
      TextSink debug = DebugSink();
      TextSink detail = DetailSink();
      WriteText(debug, "[PARTIAL RECV (");
      WriteInt(debug, Engine.replyCount);
      WriteText(debug, ") ");
      WriteHexDump(debug, Engine.reply, have);
      WriteText(debug, "]");
      WriteText(detail, " {");
      WriteTextDump(detail, Engine.reply, have);
      WriteText(detail, "}");
      WriteText(debug, " - missing ");
      WriteInt(debug, n - got);
      WriteText(debug, " bytes\r\n");
      DropReply();
      return false;
    }
    if (Engine.receivedCount == 0 && got > 1 && Engine.reply[0] == kLengthHeaderMark) {
      // A length header in front of the reply: drop it and read two more bytes.
      if (TraceOn()) {
        TextSink detail = DetailSink();
        WriteText(detail, "[LENGTH HEADER ");
        WriteHexDump(detail, Engine.reply, kLengthHeaderSize);
        WriteText(detail, "] ");
      }
      std::memmove(Engine.reply, Engine.reply + kLengthHeaderSize, got - kLengthHeaderSize);
      got -= kLengthHeaderSize;
    }
    if (ProxyMode && Engine.receivedCount == 0 && got >= kProxyHeaderSize) {
      if (Engine.reply[1] == 'G' && Engine.reply[2] == '?') {
        if (TraceOn()) {
          TextSink detail = DetailSink();
          WriteText(detail, "[PROXY HEADER ");
          WriteHexDump(detail, Engine.reply, kProxyHeaderSize);
          WriteText(detail, "] ");
        }
        Engine.readPosition = kProxyHeaderSize;
        Engine.proxyHeaderSeen = true;
      } else {
        WriteText(DetailSink(), "[PROXY HEADER MISSING] ");
      }
    }
    Engine.receivedCount += got;
    n -= got;
    Engine.replyCount = Engine.receivedCount;
  }
  if (n == 0) return true;

  TextSink debug = DebugSink();
  if (Engine.replyCount > 0) {
    WriteText(debug, "[INCOMPLETE RECV (");
    WriteInt(debug, Engine.replyCount);
    WriteText(debug, ") ");
    WriteHexDump(debug, Engine.reply, Engine.replyCount);
    WriteText(debug, "] - missing ");
    WriteInt(debug, n);
    WriteText(debug, " bytes\r\n");
  } else {
    WriteText(debug, "[NO DATA]\r\n");
  }
  DropReply();
  return false;
}

}  // namespace

void StartRequest() { Engine.requestLength = 0; }

void PutRequestByte(uint8_t b) {
  if (Engine.requestLength < Engine.previousLength && Engine.request[Engine.requestLength] == b) {
    // Still the same as the previous request.
    ++Engine.requestLength;
    return;
  }
  if (Engine.requestLength < kRequestBufferSize) {
    Engine.request[Engine.requestLength++] = b;
    Engine.previousLength = Engine.requestLength;
  }
  DiscardWaitingReply();
}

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

bool RecvPacket(PortRecord& port, int32_t n) {
  if (!ReceiveReply(port, n)) return false;
  if (CrcOver(Engine.reply, Engine.replyCount) != 0) {
    WriteBadCrc();
    SlidePacket(port);
  }
  Engine.requestLength = 0;
  Engine.receivedCount = 0;
  return true;
}

bool RecvPartialPacket(PortRecord& port, int32_t n) { return ReceiveReply(port, n); }

uint8_t GetReplyByte() {
  if (Engine.readPosition < 0 || Engine.readPosition >= Engine.replyCount) return 0;
  return Engine.reply[Engine.readPosition++];
}

uint16_t GetReplyWord() {
  const uint16_t high = GetReplyByte();
  return static_cast<uint16_t>((high << 8) | GetReplyByte());
}

uint32_t GetReplyLong() {
  const uint32_t high = GetReplyWord();
  return (high << 16) | GetReplyWord();
}

bool FinishReply(PortRecord& port) {
  if (Engine.replyCount < 4) return false;
  bool result = false;
  if (CrcOver(Engine.reply, Engine.replyCount) == 0) {
    const int32_t end = Engine.replyCount - kCrcSize;
    if (TraceOn()) {
      int32_t start = 0;
      int32_t m = end;
      if (ProxyMode && Engine.proxyHeaderSeen && end >= 7) {
        start = kProxyHeaderSize;
        m = Engine.replyCount - 7;
      }
      TextSink detail = DetailSink();
      WriteText(detail, "[RECV (");
      WriteInt(detail, m);
      WriteText(detail, ") ");
      WriteHexDump(detail, Engine.reply + start, m);
      WriteText(detail, "] [CRC ");
      WriteHexDump(detail, Engine.reply + end, kCrcSize);
      WriteText(detail, "]\r\n");
    }
    if (Engine.readPosition != end) {
      TextSink debug = DebugSink();
      WriteText(debug, "READ ERROR: final position=");
      WriteInt(debug, Engine.readPosition);
      WriteText(debug, ", should be at=");
      WriteInt(debug, end);
      WriteText(debug, "\r\n");
    }
    result = Engine.readPosition == end;
    Engine.previousLength = 0;
    Engine.replyCount = 0;
    Engine.proxyHeaderSeen = false;
  } else {
    WriteBadCrc();
    SlidePacket(port);
  }
  Engine.requestLength = 0;
  Engine.receivedCount = 0;
  Engine.readPosition = 0;
  return result;
}

void SlidePacket(PortRecord& port) {
  const int32_t s = Engine.replyCount;
  if (s <= 0 || s > kReplyBufferSize) {
    Engine.previousLength = 0;
    Engine.replyCount = 0;
    Engine.proxyHeaderSeen = false;
    return;
  }
  const uint32_t start = platform::TickCount();
  TextSink detail = DetailSink();
  for (;;) {
    std::memmove(Engine.reply, Engine.reply + 1, s - 1);
    if (ReceiveBlock(port, Engine.reply + s - 1, 1) != 1) {
      WriteText(detail, "[NO MORE DATA FOR SLIDE PACKET (");
      WriteInt(detail, s - 1);
      WriteText(detail, ") ");
      WriteHexDump(detail, Engine.reply, s - 1);
      WriteText(detail, "]\r\n");
      Engine.previousLength = 0;
      Engine.replyCount = 0;
      Engine.proxyHeaderSeen = false;
      return;
    }
    if (CrcOver(Engine.reply, s) == 0) {
      WriteText(detail, "[SLIDE PACKET GOOD CRC (");
      WriteInt(detail, s);
      WriteText(detail, ") ");
      WriteHexDump(detail, Engine.reply, s);
      WriteText(detail, "]\r\n");
      return;
    }
    if (platform::TickCount() - start > kSlideLimitMs) {
      WriteText(detail, "[SLIDE PACKET TIMEOUT (");
      WriteInt(detail, s);
      WriteText(detail, ") ");
      WriteHexDump(detail, Engine.reply, s);
      WriteText(detail, "]\r\n");
      Engine.previousLength = 0;
      Engine.replyCount = 0;
      Engine.proxyHeaderSeen = false;
      FlushWrites(port);
      return;
    }
  }
}

void ResetPacketEngine() {
  Engine.requestLength = 0;
  Engine.previousLength = 0;
  Engine.replyCount = 0;
  Engine.receivedCount = 0;
  Engine.readPosition = 0;
  Engine.proxyHeaderSeen = false;
  CrcAccumulator = 0xFFFF;
  ProxyMode = false;
  ProxyAddress = 0;
  ProxyPort = 0;
  ShortReplyTimeout = 50;
}
