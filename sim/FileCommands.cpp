/*
 * Answers the file requests of one unit from the files held in memory. Handle first has
 * RequestLength confirm the packet's exact length, which is what lets the handlers index into it
 * without bounds checks, and then picks the handler by function and code. One open file is shared
 * state: WriteBlock takes blocks only after CreateFile and until the file is closed or another
 * open or create replaces it, while reads do not look at the open state. Both kinds of read end in
 * PutData, which applies the flash-failure and flipped-byte faults.
 */
#include "FileCommands.h"

#include <algorithm>

#include "BusFile.h"

namespace sim {

namespace {

constexpr uint8_t kRpc = 0x45;
constexpr uint8_t kRpcGroup = 0x10;
constexpr uint8_t kShortFrame = 'G';
constexpr uint8_t kLongFrame = 'H';
constexpr uint8_t kLongFrameMark = 0x04;  // low nibble of the byte after 'H'
constexpr uint8_t kReadRequest = '0';
constexpr uint8_t kReadReply = '1';
constexpr uint8_t kWriteBlock = '2';
constexpr uint8_t kAcknowledge = '3';
constexpr uint8_t kRefuse = '4';

constexpr uint8_t kOpenFile = 0x26;
constexpr uint8_t kReadFile = 0x27;
constexpr uint8_t kCreateFile = 0x29;
constexpr uint8_t kSetFileProperties = 0x2B;
constexpr uint8_t kCloseFile = 0x2C;
constexpr uint8_t kGetFileAttributes = 0x2F;
constexpr uint8_t kGetDebugLogs = 0x34;

// Result bytes (our choice; the program treats anything but 0 as failure).
constexpr uint8_t kResultOk = 0x00;
constexpr uint8_t kResultNotFound = 0x02;
constexpr uint8_t kResultNotOpen = 0x03;
constexpr uint8_t kResultFlashFailure = 0xFF;
// The count a read reply carries when the flash drive failed.
constexpr uint8_t kFlashFailureCount = 0xFF;

// Caps what a read returns, whatever count was asked for. It also keeps a real count apart from
// kFlashFailureCount. Written blocks are not held to it; their length byte can go up to 255.
constexpr uint8_t kMaxBlock = 128;
// Software versions that have the long frames and GetDebugLogs.
constexpr int16_t kLongFramesSince = 604;
// Versions are compared as whole numbers, 6.01 being 601.
constexpr int16_t kDebugLogsSince = 601;

// Request lengths of the fixed-size file commands (address byte to last parameter byte).
struct FileCommand {
  uint8_t code;
  uint8_t length;  // 0: variable (SetFileProperties)
  int16_t since;
};
// A length of 7 is address, function, group, code, drive and a two-byte file number. ReadFile adds
// a four-byte offset and a count, giving 12. GetFileAttributes adds four bytes that its handler
// does not read, giving 11.
const FileCommand kFileCommands[] = {
    {kOpenFile, 7, 0},
    {kReadFile, 12, 0},
    {kCreateFile, 7, 0},
    {kSetFileProperties, 0, 0},
    {kCloseFile, 7, 0},
    {kGetFileAttributes, 11, 0},
    {kGetDebugLogs, 4, kDebugLogsSince},
};

// A code that is unknown and one the software version is too old for give the same null result, so
// callers treat both as not a file command.
const FileCommand* FindFileCommand(uint8_t code, int16_t version) {
  for (const FileCommand& c : kFileCommands) {
    if (c.code == code) return version >= c.since ? &c : nullptr;
  }
  return nullptr;
}

// Keeps only the low eight bits, which Put16 and Put32 rely on to split a value high byte first:
// 384 as 32 bits goes out as 00 00 01 80.
void Put8(FileCommands::Reply& r, uint32_t v) { r.push_back(static_cast<uint8_t>(v)); }
void Put16(FileCommands::Reply& r, uint32_t v) {
  Put8(r, v >> 8);
  Put8(r, v);
}
void Put32(FileCommands::Reply& r, uint32_t v) {
  Put16(r, v >> 16);
  Put16(r, v);
}
uint16_t Get16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
uint32_t Get32(const std::vector<uint8_t>& p, size_t at) {
  // The high half is widened before the shift; as a promoted signed int, a value with its top bit
  // set would not fit after shifting by 16.
  return uint32_t{Get16(p, at)} << 16 | Get16(p, at + 2);
}

FileCommands::Reply Echo(const std::vector<uint8_t>& request) {
  return FileCommands::Reply{request[0], kRpc, kRpcGroup, request[3]};
}

// The echo of a file command: address, function, group, code, drive and file number.
FileCommands::Reply FileEcho(const std::vector<uint8_t>& request) {
  // Needs at least seven request bytes. The lengths checked by Takes guarantee them for each
  // command that calls this.
  return FileCommands::Reply(request.begin(), request.begin() + 7);
}

}  // namespace

FileCommands::FileCommands(const UnitConfig& config)
    : softwareVersion_(config.softwareVersion),
      longReadReplies_(config.longReadReplies),
      debugLogs_(config.debugLogs) {
  files_.Load(config.files);
}

// Works on a growing prefix of a request, so each byte is read only after available shows it has
// arrived. An empty hint means the bytes can never become a file request; kNeedMore means ask
// again with more of them.
LengthHint FileCommands::RequestLength(const uint8_t* bytes, size_t available) const {
  if (available < 2) return {LengthHint::kNeedMore, 0};
  if (bytes[1] == kRpc) {
    if (available < 4) return {LengthHint::kNeedMore, 0};
    if (bytes[2] != kRpcGroup) return {};
    const FileCommand* command = FindFileCommand(bytes[3], softwareVersion_);
    if (command == nullptr) return {};
    if (command->length != 0) return {LengthHint::kKnown, command->length};
    // SetFileProperties: drive, file number, length n, n bytes.
    if (available < 8) return {LengthHint::kNeedMore, 0};
    // Eight fixed bytes, then as many as byte 7 says: three property bytes make a request of 11.
    return {LengthHint::kKnown, size_t{8} + bytes[7]};
  }
  // File data frames: [address] 'G' code ... or [address] 'H' mark code ...
  size_t at = 2;
  if (bytes[1] == kLongFrame) {
    if (softwareVersion_ < kLongFramesSince) return {};
    if (available < 3) return {LengthHint::kNeedMore, 0};
    if ((bytes[2] & 0x0F) != kLongFrameMark) return {};
    at = 3;
  } else if (bytes[1] != kShortFrame) {
    return {};
  }
  if (available < at + 1) return {LengthHint::kNeedMore, 0};
  // Code, drive, file number (16), offset (32), count or length (8): then the data.
  const size_t head = at + 9;
  // Read requests exist only in the short form. Their count byte says how much to send back, not
  // how long the request is, so the length is known before that byte arrives.
  if (bytes[at] == kReadRequest && at == 2) return {LengthHint::kKnown, head};
  if (bytes[at] != kWriteBlock) return {};
  if (available < head) return {LengthHint::kNeedMore, 0};
  // The last head byte is the data length: a 128-byte block is 139 bytes in a 'G' frame and 140 in
  // an 'H' frame.
  return {LengthHint::kKnown, head + bytes[head - 1]};
}

bool FileCommands::Takes(const std::vector<uint8_t>& packet) const {
  const LengthHint hint = RequestLength(packet.data(), packet.size());
  // The length must match exactly, so a packet with bytes missing or left over is turned down.
  return hint.kind == LengthHint::kKnown && hint.length == packet.size();
}

std::optional<FileCommands::Reply> FileCommands::Handle(const std::vector<uint8_t>& packet,
                                                        FaultSet& faults) {
  if (!Takes(packet)) return std::nullopt;
  if (packet[1] == kShortFrame) {
    return packet[2] == kReadRequest ? ReadAhead(packet, faults) : WriteBlock(packet, 2, faults);
  }
  // RequestLength accepts nothing but written blocks in the long form, so the code byte needs no
  // second look here.
  if (packet[1] == kLongFrame) return WriteBlock(packet, 3, faults);
  switch (packet[3]) {
    case kOpenFile:
      return OpenFile(packet);
    case kReadFile:
      return ReadFile(packet, faults);
    case kCreateFile:
      return CreateFile(packet);
    case kSetFileProperties:
      return SetFileProperties(packet);
    case kCloseFile:
      return CloseFile(packet);
    case kGetFileAttributes:
      return GetFileAttributes(packet);
    case kGetDebugLogs:
      return GetDebugLogs(packet);
    default:
      return std::nullopt;
  }
}

// The drive, number and offsets stay behind, but they count only while open_ is set, and
// CreateFile resets the offsets before the next write.
void FileCommands::CloseAll() { open_ = Open::kNone; }

// Request bytes 4 and 5-6 of every file command: drive and file number.
std::optional<FileCommands::Reply> FileCommands::OpenFile(const std::vector<uint8_t>& request) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  Reply r = FileEcho(request);
  // A failed open returns before the open state is touched, so a file opened earlier stays open.
  if (files_.Find(drive, number) == nullptr) {
    Put8(r, kResultNotFound);
    return r;
  }
  // This also ends a write in progress: later blocks are refused until CreateFile runs again.
  open_ = Open::kReading;
  openDrive_ = drive;
  openNumber_ = number;
  Put8(r, kResultOk);
  return r;
}

void FileCommands::PutData(Reply& r, uint8_t drive, uint16_t number, uint32_t offset,
                           uint8_t wanted, int command, FaultSet& faults) {
  // Asked before the file is looked up, so a due failure is reported even for a missing file or an
  // offset past the end.
  if (faults.TakeFileFault(FaultKind::kFlashFail, command, offset)) {
    Put8(r, kFlashFailureCount);
    return;
  }
  const SimFile* file = files_.Find(drive, number);
  size_t count = 0;
  // The offset test must come before the subtraction, which would wrap for an offset past the end.
  // With 300 bytes stored, offset 256 and 128 wanted, the count is 44.
  if (file != nullptr && offset < file->data.size()) {
    count = std::min<size_t>({wanted, kMaxBlock, file->data.size() - offset});
  }
  Put8(r, static_cast<uint32_t>(count));
  if (count > 0) {
    const auto from = file->data.begin() + static_cast<std::ptrdiff_t>(offset);
    r.insert(r.end(), from, from + static_cast<std::ptrdiff_t>(count));
    // Asked with the count really sent, and only when there is data, so a rule does not spend a
    // firing on a byte outside the reply.
    const std::optional<uint32_t> flip = faults.TakeFlip(command, offset, count);
    // The data are the last count bytes of the reply. For a read from 128 and a flip at 133, the
    // sixth data byte is inverted. Only the reply changes, not the stored file.
    if (flip) r[r.size() - count + (*flip - offset)] ^= 0xFF;
  }
}

std::optional<FileCommands::Reply> FileCommands::ReadFile(const std::vector<uint8_t>& request,
                                                          FaultSet& faults) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  const uint32_t offset = Get32(request, 7);
  Reply r = FileEcho(request);
  Put32(r, offset);
  // The command passed here lets a fault rule target ReadFile alone; ReadAhead passes
  // kOtherCommand for the same data.
  PutData(r, drive, number, offset, request[11], kReadFile, faults);
  return r;
}

std::optional<FileCommands::Reply> FileCommands::CreateFile(const std::vector<uint8_t>& request) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  files_.Create(drive, number);
  open_ = Open::kWriting;
  openDrive_ = drive;
  openNumber_ = number;
  // Creating a file starts the block sequence at zero; an offset kept from an earlier file would
  // let blocks with a gap through.
  nextOffset_ = 0;
  lastAckOffset_ = 0;
  lastAckLength_ = 0;
  Reply r = FileEcho(request);
  Put8(r, kResultOk);
  return r;
}

std::optional<FileCommands::Reply> FileCommands::SetFileProperties(
    const std::vector<uint8_t>& request) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  Reply r = FileEcho(request);
  SimFile* file = files_.Find(drive, number);
  if (file == nullptr) {
    Put8(r, kResultNotFound);
    return r;
  }
  // Replaces the old properties as a whole. The packet length is already checked, so everything
  // from byte 8 on is property data, and a length of zero clears them.
  file->properties.assign(request.begin() + 8, request.end());
  Put8(r, kResultOk);
  return r;
}

std::optional<FileCommands::Reply> FileCommands::CloseFile(const std::vector<uint8_t>& request) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  // Both drive and number must match. Closing some other file answers kResultNotOpen and leaves
  // the open one alone.
  const bool wasOpen = open_ != Open::kNone && openDrive_ == drive && openNumber_ == number;
  if (wasOpen) open_ = Open::kNone;
  Reply r = FileEcho(request);
  Put8(r, wasOpen ? kResultOk : kResultNotOpen);
  return r;
}

std::optional<FileCommands::Reply> FileCommands::GetFileAttributes(
    const std::vector<uint8_t>& request) {
  const uint8_t drive = request[4];
  const uint16_t number = Get16(request, 5);
  Reply r = FileEcho(request);
  const SimFile* file = files_.Find(drive, number);
  Put8(r, file != nullptr ? kResultOk : kResultNotFound);
  // A missing file gets the same reply layout as an existing one, with zero size, checksums and
  // property length behind the result byte.
  const FileChecksums sums = file != nullptr ? ComputeFileChecksums(file->data) : FileChecksums{};
  Put32(r, file != nullptr ? static_cast<uint32_t>(file->data.size()) : 0);
  Put32(r, sums.c1);
  Put32(r, sums.c2);
  Put32(r, sums.c3);
  Put32(r, sums.c4);
  const size_t length = file != nullptr ? file->properties.size() : 0;
  Put8(r, static_cast<uint32_t>(length));
  if (length > 0) r.insert(r.end(), file->properties.begin(), file->properties.end());
  return r;
}

std::optional<FileCommands::Reply> FileCommands::GetDebugLogs(const std::vector<uint8_t>& request) {
  Reply r = Echo(request);
  Put8(r, static_cast<uint32_t>(debugLogs_.size()));
  for (uint16_t id : debugLogs_) Put16(r, id);
  return r;
}

// [address] 'G' '0' drive, file number, offset, count wanted: answered with the data at
// that offset in the configured form (an empty reply past the end of the file).
std::optional<FileCommands::Reply> FileCommands::ReadAhead(const std::vector<uint8_t>& request,
                                                           FaultSet& faults) {
  const uint8_t drive = request[3];
  const uint16_t number = Get16(request, 4);
  const uint32_t offset = Get32(request, 6);
  Reply r{request[0]};
  // The configuration alone picks the form. The long head has one byte more, and everything from
  // the drive on is the same.
  if (longReadReplies_) {
    r.insert(r.end(), {kLongFrame, kLongFrameMark, kReadReply});
  } else {
    r.insert(r.end(), {kShortFrame, kReadReply});
  }
  Put8(r, drive);
  Put16(r, number);
  Put32(r, offset);
  PutData(r, drive, number, offset, request[10], kOtherCommand, faults);
  return r;
}

// A block of the file open for writing; `at` is the index of the code '2'. Blocks are taken
// in order: one that starts where the written data end (or earlier, a block sent again) is
// written and acknowledged cumulatively, with the start of the last block taken in order;
// one that leaves a gap (a block before it was lost) is refused.
std::optional<FileCommands::Reply> FileCommands::WriteBlock(const std::vector<uint8_t>& request,
                                                            size_t at, FaultSet& faults) {
  const uint8_t drive = request[at + 1];
  const uint16_t number = Get16(request, at + 2);
  const uint32_t offset = Get32(request, at + 4);
  const uint8_t length = request[at + 8];
  const auto data = request.begin() + static_cast<std::ptrdiff_t>(at + 9);

  // Answers go out in the short form even when the block came in a long frame.
  auto answer = [&](uint8_t code, uint32_t ackOffset, uint8_t ackLength, uint8_t result) {
    Reply r{request[0], kShortFrame, code};
    Put8(r, drive);
    Put16(r, number);
    Put32(r, ackOffset);
    Put8(r, ackLength);
    Put8(r, result);
    return r;
  };

  SimFile* file = files_.Find(drive, number);
  const bool writing =
      open_ == Open::kWriting && openDrive_ == drive && openNumber_ == number && file != nullptr;
  // The fault is asked last, so a block refused for another reason does not use up a kRefuse
  // firing. The sum is taken in 64 bits because an offset near the 32-bit limit would wrap and
  // pass the size check.
  if (!writing || offset > nextOffset_ || uint64_t{offset} + length > kMaxSimFileSize ||
      faults.TakeFileFault(FaultKind::kRefuse, kOtherCommand, offset)) {
    return answer(kRefuse, offset, length, kResultOk);
  }
  // Nothing is written and nextOffset_ stays put, so the same block can be sent again and taken.
  if (faults.TakeFileFault(FaultKind::kFlashFail, kOtherCommand, offset)) {
    return answer(kAcknowledge, offset, length, kResultFlashFailure);
  }
  // The file only grows here; a repeated early block must not cut off data written after it.
  if (file->data.size() < offset + length) file->data.resize(offset + length);
  std::copy(data, data + length, file->data.begin() + offset);
  // With 256 bytes written, a repeat of block 0 ends at 128 and leaves the state alone, so the
  // answer still reports the block at 128. An empty block at the end moves nothing forward but
  // becomes the last one acknowledged.
  if (offset + length > nextOffset_ || (offset == nextOffset_ && length == 0)) {
    nextOffset_ = offset + length;
    lastAckOffset_ = offset;
    lastAckLength_ = length;
  }
  return answer(kAcknowledge, lastAckOffset_, lastAckLength_, kResultOk);
}

}  // namespace sim
