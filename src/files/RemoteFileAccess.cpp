#include "files/RemoteFileAccess.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/UnitRequest.h"
#include "protocol/Window.h"
#include "serial/PortRecord.h"
#include "shell/FatalExit.h"
#include "units/Rpc.h"

namespace firmcaster {

namespace {

constexpr const char* kModule = "RemoteFileAccess";
// The line the properties-length assertion reports.
constexpr int kPropertiesAssertLine = 646;

// Read-ahead frames: the header bytes after address and function: code, drive, file,
// offset, count ('H' adds its form byte).
constexpr int32_t kReadAheadRequestLength = 11;
// Code 1, drive 1, file 2, offset 4 and count 1 make 9 bytes; data bytes follow only after these
// have been read.
constexpr int32_t kReadAheadHeader = 9;
constexpr int32_t kLongReadAheadHeader = 10;

// A count byte the unit sends when its flash drive has failed.
constexpr uint8_t kDriveFailure = 0xFF;

// Damaged, mismatched and absent replies use up attempts alike.
constexpr int kRequestAttempts = 8;
// Counts the waits within one ReadFileRemote call that end without the head block.
constexpr int kReadMissingAttempts = 20;
// Replies one wait for the head slot takes before it counts as missing: the unit answers
// each of the (at most 8) requests in flight once, plus late answers to resent ones.
constexpr int kRepliesPerWait = 2 * kReadWindowRequests;

// Parameter and reply data lengths (after the four bytes of head or echo).
constexpr int32_t kFileParameters = 3;   // drive, file
constexpr int32_t kResultReplyData = 4;  // drive, file, result
constexpr int32_t kReadParameters = 8;   // drive, file, offset, count
// Behind the echo come drive 1, file 2, offset 4 and count 1, 8 bytes in all. The count tells how
// many data bytes are still to be collected.
constexpr int32_t kReadReplyHead = kReplyEchoLength + 8;
constexpr int32_t kAttributesParameters = 7;
// The 25 bytes are drive 1, file 2, result 1, size 4, four checksums of 4 and the properties
// length 1. The properties themselves are collected separately.
constexpr int32_t kAttributesReplyHead = kReplyEchoLength + 25;
constexpr int32_t kStringAttributesReplyData = 13;
constexpr int32_t kStringsBlockHead = 5;  // offset, length

// One requested block. Until the reply comes, offset is the one asked for and serves to match the
// reply; afterwards offset and count describe the part not handed out yet.
struct ReadSlot {
  uint32_t offset = 0;
  uint8_t data[kFileBlockSize] = {};
  uint8_t count = 0;
  // Separate from count because a received block may hold zero bytes, which count alone could not
  // tell from a block still awaited.
  uint8_t flags = 0;  // bit 0: received
};
constexpr uint8_t kReceived = 0x01;

// The one remote file that may be open, and its read-ahead ring.
struct RemoteFileState {
  // At most one of the two open flags is set; CloseFile uses them to choose between draining reads
  // and finishing writes.
  bool openForReading = false;
  bool openForWriting = false;
  bool longFrames = false;
  // Slots from head up to, but not including, tail are in use, oldest first; head equal to tail
  // means an empty ring.
  int head = 0;
  int tail = 0;
  // Slots in use, including those whose data has arrived but is not fully handed out, so a slow
  // reader also holds back new requests.
  int outstanding = 0;
  // File offset the next new request will ask for; it runs ahead of what the caller has read.
  uint32_t nextReadAhead = 0;
  ReadSlot slots[kReadWindowSlots];
};
RemoteFileState OpenRemoteFile;

int NextSlot(int index) { return (index + 1) % kReadWindowSlots; }

// Slot contents may stay stale: searches look only between head and tail, and FillReadWindow
// clears a slot before using it again. nextReadAhead is left to the caller.
void EmptyReadWindow() {
  OpenRemoteFile.head = 0;
  OpenRemoteFile.tail = 0;
  OpenRemoteFile.outstanding = 0;
}

// --- Trace ----------------------------------------------------------------------------------

void WriteFailed() { WriteText(DebugSink(), "FAILED\r\n"); }

// "RPC: OpenFile FileNo=0131 DriveNo=01 in Unit 5"
void TraceFileRpc(const char* name, uint8_t address, uint8_t driveNo, uint16_t fileNo) {
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: ");
  WriteText(debug, name);
  WriteText(debug, " FileNo=");
  WriteHex(debug, fileNo, 4);
  WriteText(debug, " DriveNo=");
  WriteHex(debug, driveNo, 2);
  WriteText(debug, " in Unit ");
  WriteInt(debug, address);
  WriteText(debug, "\r\n");
}

void TraceWindowSize() {
  TextSink debug = DebugSink();
  WriteText(debug, "-- remote file access window size = ");
  WriteInt(debug, kReadWindowRequests);
  WriteText(debug, "\r\n");
}

// Goes to the info output rather than the debug output. The leading line break separates the
// message from marks already standing on the console line.
void WriteDriveFailure(uint32_t offset) {
  TextSink info = InfoSink();
  WriteText(info, "\r\nUnit reported hardware failure, cannot read from flash drive. Address=$");
  WriteHex(info, offset, 8);
  WriteText(info, "\r\n");
}

// --- Requests -------------------------------------------------------------------------------

void PutFile(uint8_t driveNo, uint16_t fileNo) {
  PutRequestByte(driveNo);
  PutRequestWord(fileNo);
}

// Both fields are taken from the reply before comparing. Returning early on a wrong drive would
// leave the file number unread and shift the fields that follow.
bool FileMatches(uint8_t driveNo, uint16_t fileNo) {
  const uint8_t replyDrive = GetReplyByte();
  const uint16_t replyFile = GetReplyWord();
  return replyDrive == driveNo && replyFile == fileNo;
}

// Open, create and close: the request names the file, the reply echoes it and adds the
// unit's result byte.
bool FileResultRequest(uint8_t address, uint8_t command, uint8_t driveNo, uint16_t fileNo,
                       uint8_t& result) {
  // Drive 1 and file 0x0131 become the bytes 01 01 31.
  uint8_t file[kFileParameters] = {driveNo};
  StoreBigEndianWord(file + 1, fileNo);
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    uint8_t reply[kResultReplyData];
    if (!ExchangeCommand({address, command, file, kFileParameters}, reply, kResultReplyData)) {
      continue;
    }
    // An intact reply about another file counts as a failed attempt, so its result byte cannot be
    // taken for this one.
    if (reply[0] != driveNo || BigEndianWord(reply + 1) != fileNo) continue;
    // True means the unit answered, not that it agreed: the caller has to look at result. After
    // eight failed attempts result keeps its earlier value.
    result = reply[3];
    TraceResult(result);
    return true;
  }
  WriteFailed();
  return false;
}

// A strings-file block request to the flash programmer: offset and length, and for a write
// the block's bytes; the reply repeats offset and length, then replyTail bytes (the write's
// status, or the block read back), copied into tail only from a matching reply. "!" goes to
// the debug output after each failed attempt.
bool StringsBlockRequest(uint8_t command, uint32_t offset, const uint8_t* data, int32_t length,
                         uint8_t* tail, int32_t replyTail) {
  // Holds one block at most. Both callers check the length with StringsBlockLengthValid first; the
  // copy below relies on that.
  uint8_t parameters[kStringsBlockHead + kFileBlockSize];
  StoreBigEndianLong(parameters, offset);
  parameters[4] = static_cast<uint8_t>(length);
  // A verify passes null data and sends just the 5 head bytes, though the length byte still names
  // the block size. A write of 128 bytes sends 133.
  const int32_t parameterLength = kStringsBlockHead + (data != nullptr ? length : 0);
  if (data != nullptr && length > 0) std::memcpy(parameters + kStringsBlockHead, data, length);
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    uint8_t reply[kStringsBlockHead + kFileBlockSize];
    // The expected reply is 6 bytes for a write (head and status) and 133 for reading back 128.
    // Comparing offset and length keeps an answer about another block from being accepted.
    if (ExchangeCommand({RunLink.BootAddress, command, parameters, parameterLength}, reply,
                        kStringsBlockHead + replyTail) &&
        BigEndianLong(reply) == offset && reply[4] == length) {
      if (replyTail > 0) std::memcpy(tail, reply + kStringsBlockHead, replyTail);
      return true;
    }
    WriteText(DebugSink(), "!");
  }
  WriteFailed();
  return false;
}

// A strings block is at most one file block long.
bool StringsBlockLengthValid(int32_t length) {
  // Zero is allowed; such a block carries no data bytes.
  if (length >= 0 && length <= kFileBlockSize) return true;
  TextSink info = InfoSink();
  WriteText(info, "ERROR: strings block too long (");
  WriteInt(info, length);
  WriteText(info, ")\r\n");
  return false;
}

// --- Read-ahead -----------------------------------------------------------------------------

void SendReadAheadRequest(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset) {
  // Sends without waiting and leaves the ring alone, so it serves both new requests and repeats
  // for a slot already waiting. The fields add up to 1 + 1 + 1 + 3 + 4 + 1 = 11 bytes.
  StartRequest();
  PutRequestByte(address);
  PutRequestByte(kFunctionFileFrame);
  PutRequestByte(kFileFrameReadRequest);
  PutFile(driveNo, fileNo);
  PutRequestLong(offset);
  PutRequestByte(static_cast<uint8_t>(kFileBlockSize));
  SendLengthFramePacket(RunPort, kReadAheadRequestLength);
}

// Keeps up to 8 read-ahead requests in flight, each for the next 128 bytes of the file.
void FillReadWindow(uint8_t address, uint8_t driveNo, uint16_t fileNo) {
  // The second condition keeps one slot free. Without it a full ring would have head equal to tail
  // and look empty.
  while (OpenRemoteFile.outstanding < kReadWindowRequests && NextSlot(OpenRemoteFile.tail) != OpenRemoteFile.head) {
    ReadSlot& slot = OpenRemoteFile.slots[OpenRemoteFile.tail];
    // The slot is made ready before the request goes out, so the reply finds a cleared slot with
    // the right offset. After opening, the first requests ask for offsets 0, 128 and 256, whatever
    // the file's size.
    slot.offset = OpenRemoteFile.nextReadAhead;
    slot.count = 0;
    slot.flags = 0;
    OpenRemoteFile.tail = NextSlot(OpenRemoteFile.tail);
    ++OpenRemoteFile.outstanding;
    SendReadAheadRequest(address, driveNo, fileNo, slot.offset);
    OpenRemoteFile.nextReadAhead += kFileBlockSize;
  }
}

// kMissing lets the reader ask again; kDriveFailure ends the read at once.
enum class Receive { kDone, kMissing, kDriveFailure };

// The outstanding, not yet answered slot that asked for this offset; -1 when none did.
int SlotAwaiting(uint32_t offset) {
  // Received slots are skipped, so a second reply to a repeated request cannot overwrite data that
  // may already be partly handed out.
  for (int i = OpenRemoteFile.head; i != OpenRemoteFile.tail; i = NextSlot(i)) {
    const ReadSlot& slot = OpenRemoteFile.slots[i];
    if ((slot.flags & kReceived) == 0 && slot.offset == offset) return i;
  }
  return -1;
}

// Reads read-ahead replies, storing each in the slot that asked for its offset, until the
// head slot has its data. Replies of another file, damaged ones, ones with an impossible
// count and ones no slot asked for are passed over.
Receive ReceiveHeadSlot(uint8_t driveNo, uint16_t fileNo) {
  // Passed-over replies count too, so a stream of useless packets cannot hold the loop forever. If
  // the head slot was filled during an earlier wait, the loop does not touch the line.
  for (int replies = 0; (OpenRemoteFile.slots[OpenRemoteFile.head].flags & kReceived) == 0; ++replies) {
    if (replies >= kRepliesPerWait) return Receive::kMissing;
    // Address and function come first because the function decides how long the remaining header
    // is.
    if (!RecvPartialPacket(RunPort, 2)) {
      WriteText(DebugSink(), "no data received from comm port\r\n");
      return Receive::kMissing;
    }
    GetReplyByte();  // the address is not compared
    const uint8_t function = GetReplyByte();
    int32_t header = 0;
    if (function == kFunctionFileFrame) header = kReadAheadHeader;
    if (function == kFunctionLongFrame) header = kLongReadAheadHeader;
    if (header == 0 || !RecvPartialPacket(RunPort, header)) {
      FinishReply(RunPort);
      continue;
    }
    // Short frames have no form byte; they get the expected value so that one check below covers
    // both kinds.
    const uint8_t form = header == kLongReadAheadHeader ? GetReplyByte() : kLongFrameForm;
    const uint8_t code = GetReplyByte();
    const bool sameFile = FileMatches(driveNo, fileNo);
    const uint32_t offset = GetReplyLong();
    const uint8_t count = GetReplyByte();
    uint8_t data[kFileBlockSize];
    // Data goes into a local buffer first, because the packet has not yet been checked as a whole
    // and must not reach a slot.
    if (count <= kFileBlockSize) {
      if (count > 0 && !RecvPartialPacket(RunPort, count)) continue;
      for (int i = 0; i < count; ++i) data[i] = GetReplyByte();
    }
    if (!FinishReply(RunPort)) continue;
    if ((form & 0x0F) != kLongFrameForm || code != kFileFrameReadReply || !sameFile) continue;
    // Must come before the range check, which would drop 255 as an impossible count. The offset is
    // not matched to a slot, so a failure reported for a later block also ends the wait.
    if (count == kDriveFailure) {
      WriteDriveFailure(offset);
      return Receive::kDriveFailure;
    }
    if (count > kFileBlockSize) continue;
    // Blocks may arrive out of order. If the head waits for offset 0 and the reply for 128 comes
    // first, it is stored in its own slot and the loop goes on.
    const int index = SlotAwaiting(offset);
    if (index < 0) continue;
    ReadSlot& slot = OpenRemoteFile.slots[index];
    std::memcpy(slot.data, data, count);
    // A count of zero is stored as well and marks the slot received, so the reader gets zero bytes
    // instead of waiting again.
    slot.count = count;
    slot.flags |= kReceived;
  }
  return Receive::kDone;
}

// Hands out up to `wanted` bytes of the head slot (none when buffer is null); the slot is
// retired once it is empty.
int32_t DeliverHeadSlot(uint8_t* buffer, int32_t wanted) {
  // The head slot must already be received. Asking for 50 bytes of a full 128-byte block at offset
  // 0 copies 50, moves the other 78 to the front and sets the offset to 50; the next call
  // continues there.
  ReadSlot& slot = OpenRemoteFile.slots[OpenRemoteFile.head];
  const int32_t n = std::clamp<int32_t>(wanted, 0, slot.count);
  if (buffer != nullptr && n > 0) std::memcpy(buffer, slot.data, n);
  slot.count = static_cast<uint8_t>(slot.count - n);
  // Also true for a block that arrived with no bytes, which is retired at once. Retiring lowers
  // outstanding and so makes room for a new request.
  if (slot.count == 0) {
    OpenRemoteFile.head = NextSlot(OpenRemoteFile.head);
    --OpenRemoteFile.outstanding;
  } else {
    // Source and destination can overlap, which memcpy does not permit.
    std::memmove(slot.data, slot.data + n, slot.count);
    slot.offset += static_cast<uint32_t>(n);
  }
  return n;
}

// Collects and throws away what the unit still sends for the requests in flight.
void DrainReadWindow(uint8_t driveNo, uint16_t fileNo) {
  // No request is repeated here: the data is unwanted, so the first missing block or drive failure
  // empties the ring. Asking for the slot's full count retires it, so each pass moves head
  // forward.
  while (OpenRemoteFile.head != OpenRemoteFile.tail) {
    if (ReceiveHeadSlot(driveNo, fileNo) != Receive::kDone) {
      EmptyReadWindow();
      return;
    }
    DeliverHeadSlot(nullptr, OpenRemoteFile.slots[OpenRemoteFile.head].count);
  }
}

}  // namespace

// --- Open, create, close ----------------------------------------------------------------------

bool OpenFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, bool longFrames,
              uint8_t& result) {
  TraceWindowSize();
  TraceFileRpc("OpenFile", address, driveNo, fileNo);
  // Without an answer the previous state stays as it was, including the ring and the open flags.
  if (!FileResultRequest(address, kCmdOpenFile, driveNo, fileNo, result)) return false;
  OpenRemoteFile.longFrames = longFrames;
  // Slots of an earlier file must go, since their offsets could match replies for this one.
  // Read-ahead then starts from offset 0.
  EmptyReadWindow();
  OpenRemoteFile.nextReadAhead = 0;
  OpenRemoteFile.openForReading = true;
  OpenRemoteFile.openForWriting = false;
  StartFileRing(longFrames);
  return true;
}

// Takes the same course as OpenFile but sets the writing flag, so CloseFile finishes queued writes
// instead of draining reads. nextReadAhead is left alone; OpenFile resets it before reading.
bool CreateFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, bool longFrames,
                uint8_t& result) {
  TraceWindowSize();
  TraceFileRpc("CreateFile", address, driveNo, fileNo);
  if (!FileResultRequest(address, kCmdCreateFile, driveNo, fileNo, result)) return false;
  OpenRemoteFile.longFrames = longFrames;
  EmptyReadWindow();
  OpenRemoteFile.openForReading = false;
  OpenRemoteFile.openForWriting = true;
  StartFileRing(longFrames);
  return true;
}

// True needs both an answered close and, for a file being written, a successful finish. The unit's
// result byte is returned separately.
bool CloseFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint8_t& result) {
  TraceFileRpc("CloseFile", address, driveNo, fileNo);
  bool writeFinished = true;
  if (OpenRemoteFile.openForReading) {
    // Read replies still due are collected before the close request, so they do not arrive while
    // its reply is awaited.
    DrainReadWindow(driveNo, fileNo);
  } else if (OpenRemoteFile.openForWriting) {
    // A failed finish does not stop the close request from being sent; it is remembered and makes
    // the return value false.
    if (!OverlappedWriteFinish(address, driveNo, fileNo)) {
      WriteText(DebugSink(), "OverlappedWriteFinish failed\r\n");
      writeFinished = false;
    }
  } else {
    WriteText(DebugSink(), "ERROR: not open\r\n");
  }
  // An unanswered close leaves the open flags set, so a repeated call takes the same branch again.
  if (!FileResultRequest(address, kCmdCloseFile, driveNo, fileNo, result)) return false;
  OpenRemoteFile.openForReading = false;
  OpenRemoteFile.openForWriting = false;
  return writeFinished;
}

// --- Reading ----------------------------------------------------------------------------------

bool ReadFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset, uint8_t* buffer,
              int32_t& count) {
  // On entry count is the number of bytes wanted, on return the number read. A request for 500 is
  // cut to 128, so larger reads need several calls.
  const int32_t wanted = std::clamp<int32_t>(count, 0, kFileBlockSize);
  // Cleared at once so that a failure return reports zero bytes.
  count = 0;
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    StartCommand(address, kCmdReadFile);
    PutFile(driveNo, fileNo);
    PutRequestLong(offset);
    PutRequestByte(static_cast<uint8_t>(wanted));
    SendCommand(kReadParameters);
    if (!RecvPartialPacket(RunPort, kReadReplyHead)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    bool match = FileMatches(driveNo, fileNo);
    // The offset is read before match is tested; with the operands swapped, a wrong file would
    // leave four bytes unread and the count would come from the wrong place.
    match = GetReplyLong() == offset && match;
    const uint8_t replyCount = GetReplyByte();
    // The whole reply is collected, so nothing of it is left on the line; a count above
    // what was asked for refuses the reply.
    uint8_t data[256];
    // The failure code 255 has no data behind it. The largest real count, 254, fits the buffer.
    if (replyCount != kDriveFailure && replyCount > 0) {
      if (!RecvPartialPacket(RunPort, replyCount)) continue;
      for (int i = 0; i < replyCount; ++i) data[i] = GetReplyByte();
    }
    // The echo is judged only now, after the reply has been collected, and the caller's buffer is
    // still untouched.
    if (!AcceptReply(echo, address, kCmdReadFile) || !match) continue;
    if (replyCount == kDriveFailure) {
      WriteDriveFailure(offset);
      // A drive failure is final and uses no further attempts.
      return false;
    }
    // Copying more than was asked could run past the caller's buffer: with 50 wanted, a reply of
    // 60 is asked for again. Fewer bytes, or none, are accepted.
    if (replyCount > wanted) continue;
    if (replyCount > 0) std::memcpy(buffer, data, replyCount);
    count = replyCount;
    return true;
  }
  WriteFailed();
  return false;
}

bool ReadFileRemote(uint8_t address, uint8_t driveNo, uint16_t fileNo,
                    [[maybe_unused]] uint32_t offset, uint8_t* buffer, int32_t& count) {
  const int32_t wanted = count;
  count = 0;
  FillReadWindow(address, driveNo, fileNo);
  for (int attempt = 0;;) {
    const Receive received = ReceiveHeadSlot(driveNo, fileNo);
    if (received == Receive::kDone) break;
    if (received == Receive::kDriveFailure) return false;
    // The block missing is the head slot's: after a short block (the end of the file) the
    // caller's offset lies inside the slot before it, and a request at that offset would
    // be answered with an offset no slot asked for.
    const uint32_t missing = OpenRemoteFile.slots[OpenRemoteFile.head].offset;
    TextSink debug = DebugSink();
    WriteText(debug, "READ MISSING FOR ");
    WriteHex(debug, missing, 8);
    WriteText(debug, " - ");
    WriteHex(debug, driveNo, 2);
    WriteText(debug, ".");
    WriteHex(debug, fileNo, 4);
    WriteText(debug, "\r\n");
    WriteConsoleMark("!");
    if (++attempt >= kReadMissingAttempts) {
      WriteFailed();
      return false;
    }
    SendReadAheadRequest(address, driveNo, fileNo, missing);
  }
  count = DeliverHeadSlot(buffer, wanted);
  return true;
}

// --- Writing ----------------------------------------------------------------------------------

bool QueueWriteBlock(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                     const uint8_t* data, int32_t length) {
  return QueueFileBlock(address, driveNo, fileNo, offset, data, length);
}

// Waits for the queued blocks but keeps the file open for writing. With no file open for writing
// it fails without sending anything.
bool FlushFileRemote(uint8_t address, uint8_t driveNo, uint16_t fileNo) {
  if (OpenRemoteFile.openForWriting && OverlappedWriteFinish(address, driveNo, fileNo)) return true;
  WriteText(DebugSink(), "FlushFileRemote failed\r\n");
  return false;
}

bool SetFileProperties(uint8_t address, uint8_t driveNo, uint16_t fileNo,
                       const String& properties) {
  const int32_t length = properties.length();
  // Checked before the parameter array is filled, because its size is fixed by this limit.
  if (length > kMaxPropertiesLength) RunTimeAssert(kModule, kPropertiesAssertLine);
  uint8_t parameters[kFileParameters + 1 + kMaxPropertiesLength] = {driveNo};
  StoreBigEndianWord(parameters + 1, fileNo);
  // Drive 1, file 2 and this length byte precede the text, so properties of 3 characters make 7
  // parameter bytes.
  parameters[kFileParameters] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(parameters + kFileParameters + 1, properties.c_str(), length);
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    uint8_t reply[kResultReplyData];  // the result byte is not used
    // Success means the unit answered for this drive and file; it does not tell whether the
    // properties were accepted.
    if (ExchangeCommand({address, kCmdSetFileProperties, parameters, kFileParameters + 1 + length},
                        reply, kResultReplyData) &&
        reply[0] == driveNo && BigEndianWord(reply + 1) == fileNo) {
      return true;
    }
  }
  WriteFailed();
  return false;
}

// --- Attributes -------------------------------------------------------------------------------

bool GetFileAttributes(uint8_t address, uint8_t driveNo, uint16_t fileNo, int32_t expectedSize,
                       uint8_t& result, FileAttributes& attributes) {
  TraceFileRpc("GetFileAttributes", address, driveNo, fileNo);
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    StartCommand(address, kCmdGetFileAttributes);
    PutFile(driveNo, fileNo);
    PutRequestLong(static_cast<uint32_t>(expectedSize));
    SendCommand(kAttributesParameters);
    // The fixed part is read first because its last byte gives the length of the properties text
    // behind it.
    if (!RecvPartialPacket(RunPort, kAttributesReplyHead)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    const bool match = FileMatches(driveNo, fileNo);
    const uint8_t replyResult = GetReplyByte();
    const int32_t size = static_cast<int32_t>(GetReplyLong());
    uint32_t checksums[4];
    for (uint32_t& c : checksums) c = GetReplyLong();
    const uint8_t length = GetReplyByte();
    // A one-byte length is at most 255, so the text fits. It is not null-terminated, which is why
    // the String is built from pointer and length.
    char properties[256];
    if (length > 0) {
      if (!RecvPartialPacket(RunPort, length)) continue;
      for (int i = 0; i < length; ++i) properties[i] = static_cast<char>(GetReplyByte());
    }
    // Up to here the values sit in locals, so a rejected reply leaves result and attributes
    // unchanged.
    if (!AcceptReply(echo, address, kCmdGetFileAttributes) || !match) continue;
    result = replyResult;
    attributes.FileSize = size;
    attributes.Checksum1 = checksums[0];
    attributes.Checksum2 = checksums[1];
    attributes.Checksum3 = checksums[2];
    attributes.Checksum4 = checksums[3];
    attributes.Properties = String(std::string_view(properties, length));
    TextSink debug = DebugSink();
    WriteResultHex(debug, result);
    WriteText(debug, " FileSize=");
    WriteInt(debug, size);
    static const char* const kChecksumNames[] = {
        " Checksum1=", " Checksum2=", " Checksum3=", " Checksum4="};
    for (int i = 0; i < 4; ++i) {
      WriteText(debug, kChecksumNames[i]);
      WriteHex(debug, checksums[i], 8);
    }
    WriteText(debug, "\r\nProperties Length=");
    WriteInt(debug, length);
    WriteText(debug, "\r\n");
    return true;
  }
  WriteFailed();
  return false;
}

// --- Strings file -----------------------------------------------------------------------------

bool GetStringFileAttributes(StringFileAttributes& attributes) {
  TextSink debug = DebugSink();
  WriteText(debug, "GetStringFileAttributes\r\n");
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    uint8_t reply[kStringAttributesReplyData];
    if (ExchangeCommand({RunLink.BootAddress, kCmdGetStringFileAttributes}, reply,
                        kStringAttributesReplyData)) {
      // Fields lie at offsets 0, 1, 5, 9 and 11, with sizes 1, 4, 4, 2 and 2, which gives the 13
      // bytes expected.
      attributes.EepromState = reply[0];
      attributes.Size = BigEndianLong(reply + 1);
      attributes.SecondWord = BigEndianLong(reply + 5);
      attributes.Magic = BigEndianWord(reply + 9);
      attributes.CheckWord = BigEndianWord(reply + 11);
      WriteText(debug, "OK - GetStringFileAttributes:");
      WriteHex(debug, attributes.EepromState, 2);
      WriteText(debug, "\r\n");
      return true;
    }
    WriteText(debug, "!");
  }
  WriteFailed();
  return false;
}

bool WriteStringsBlock(uint32_t offset, const uint8_t* data, int32_t length) {
  if (!StringsBlockLengthValid(length)) return false;
  // On a windowed link the block joins the strings window; its acknowledgement comes later.
  if (LinkCarrier().Windowed()) return SendStringsBlock(offset, data, length);
  uint8_t status = 0;
  if (!StringsBlockRequest(kCmdWriteStringsBlock, offset, data, length, &status, 1)) return false;
  if (status != 0) {
    String message("Error writing to file:");
    TextSink sink = StringSink(&message);
    WriteHex(sink, status, 2);
    FatalError(message);
  }
  return true;
}

// False means the length was invalid or no matching reply came. Data that arrived intact but
// differs ends in FatalError, naming the block's offset rather than the first differing byte.
bool VerifyStringsBlock(uint32_t offset, const uint8_t* expected, int32_t length) {
  if (!StringsBlockLengthValid(length)) return false;
  uint8_t data[kFileBlockSize];
  // Only an intact reply is compared: a damaged one is asked for again.
  if (!StringsBlockRequest(kCmdVerifyStringsBlock, offset, nullptr, length, data, length)) {
    return false;
  }
  if (length > 0 && std::memcmp(data, expected, length) != 0) {
    String message("Verify file failed at ");
    TextSink sink = StringSink(&message);
    WriteHex(sink, offset, 8);
    FatalError(message);
  }
  return true;
}

// --- State ------------------------------------------------------------------------------------

bool RemoteFileOpenForReading() { return OpenRemoteFile.openForReading; }
bool RemoteFileOpenForWriting() { return OpenRemoteFile.openForWriting; }
// Includes blocks received but not fully handed out, so it can be above zero with nothing left to
// arrive.
int ReadWindowOutstanding() { return OpenRemoteFile.outstanding; }

// Clears the local state only; no close request is sent and replies still on the way are not
// collected.
void ResetRemoteFileAccess() {
  OpenRemoteFile.openForReading = false;
  OpenRemoteFile.openForWriting = false;
  OpenRemoteFile.longFrames = false;
  EmptyReadWindow();
  OpenRemoteFile.nextReadAhead = 0;
}

}  // namespace firmcaster
