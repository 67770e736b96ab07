// The boot loader's download commands: RAM writes of up to 128 bytes (0x20, also the block
// of the duplex window) and of up to the buffer size (0x24), buffered chunks and their
// commit (0x38, 0x39), Examine (0x21) and TransferToRamProgram (0x22), which starts the
// flash programmer.
#include <algorithm>

#include "ReplyBytes.h"
#include "Unit.h"

namespace sim {

namespace {

constexpr uint8_t kSmallBlock = 0x20;
constexpr uint8_t kMaxSmallBlock = 128;
constexpr uint8_t kMaxExamine = 128;
constexpr uint8_t kChunkTooLong = 0x01;


}  // namespace

void RamImage::Reset(uint32_t ramBase, uint32_t ramSize) {
  base = ramBase;
  bytes.assign(ramSize, 0xFF);
  written.assign(ramSize, false);
}

bool RamImage::Contains(uint32_t address, size_t count) const {
  return address >= base && uint64_t{address} + count <= uint64_t{base} + bytes.size();
}

void RamImage::Write(uint32_t address, const uint8_t* data, size_t count) {
  std::copy_n(data, count, bytes.begin() + static_cast<std::ptrdiff_t>(address - base));
  std::fill_n(written.begin() + static_cast<std::ptrdiff_t>(address - base), count, true);
}

bool RamImage::Written(uint32_t address) const {
  return Contains(address, 1) && written[address - base];
}

bool ChunkBuffer::Put(uint32_t offset, const uint8_t* data, size_t count, size_t capacity) {
  if (uint64_t{offset} + count > capacity) return false;
  if (bytes.size() < offset + count) bytes.resize(offset + count, 0xFF);
  std::copy_n(data, count, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// 0x20: address (32), count (8, 1 to 128), data; 0x24: address (32), count (16, up to the
// buffer size), data. The reply echoes address and count; a write outside RAM writes
// nothing and answers count 0. Blocks of the duplex window are the same 0x20 requests sent
// back to back: each is answered as it is heard, and one sent again simply overwrites.
std::optional<Unit::Reply> Unit::WriteRam(const std::vector<uint8_t>& request, uint64_t) {
  const bool small = request[3] == kSmallBlock;
  const uint32_t address = Get32(request, 4);
  const size_t count = small ? request[8] : Get16(request, 8);
  const size_t at = small ? 9 : 10;
  if (count == 0 || (small ? count > kMaxSmallBlock : count > config_.bufferSize)) {
    return std::nullopt;
  }
  const bool fits = ram_.Contains(address, count);
  if (fits) ram_.Write(address, request.data() + at, count);
  Reply r = Echo(request);
  Put32(r, address);
  const size_t answered = fits ? count : 0;
  if (small) {
    Put8(r, static_cast<uint32_t>(answered));
  } else {
    Put16(r, static_cast<uint32_t>(answered));
  }
  return r;
}

// 0x21: address (32), count (8, 1 to 128); reads RAM, or flash outside RAM.
std::optional<Unit::Reply> Unit::Examine(const std::vector<uint8_t>& request, uint64_t) {
  const uint32_t address = Get32(request, 4);
  const uint8_t count = request[8];
  if (count == 0 || count > kMaxExamine) return std::nullopt;
  Reply r = Echo(request);
  Put32(r, address);
  Put8(r, count);
  if (ram_.Contains(address, count)) {
    r.insert(r.end(), ram_.bytes.begin() + static_cast<std::ptrdiff_t>(address - ram_.base),
             ram_.bytes.begin() + static_cast<std::ptrdiff_t>(address - ram_.base + count));
  } else if (flash_.Contains(address, count)) {
    const std::vector<uint8_t> bytes = flash_.Read(address, count);
    r.insert(r.end(), bytes.begin(), bytes.end());
  } else {
    return std::nullopt;
  }
  return r;
}

// 0x22: start address (32). The boot loader answers and jumps to the programmer when the
// start address holds downloaded code; otherwise it does not answer and stays. The
// programmer then listens at 115200 baud without parity, or on an H8S2145 at the line
// settings the boot loader had.
std::optional<Unit::Reply> Unit::TransferToRamProgram(const std::vector<uint8_t>& request,
                                                      uint64_t) {
  const uint32_t start = Get32(request, 4);
  if (!ram_.Written(start)) return std::nullopt;
  StartProgrammer(config_.mcuType == kMcuH8S2145 ? listening_ : LineSettings{kProgrammerBaud});
  return Echo(request);
}

// 0x38: offset (16), count (8), data: one chunk of a block collected for a commit. The
// acknowledgement echoes the offset with status 0, or 1 when the chunk does not fit in the
// buffer.
std::optional<Unit::Reply> Unit::WriteChunk(const std::vector<uint8_t>& request, uint64_t) {
  const uint32_t offset = Get16(request, 4);
  const size_t count = request[6];
  if (count == 0) return std::nullopt;
  const bool programmer = mode_ == UnitMode::kProgrammer;
  ChunkBuffer& chunks = programmer ? run_.chunks : bootChunks_;
  const size_t capacity = programmer ? ProgrammerBufferSize() : config_.bufferSize;
  const bool taken = chunks.Put(offset, request.data() + 7, count, capacity);
  Reply r = Echo(request);
  Put16(r, offset);
  Put8(r, taken ? 0 : kChunkTooLong);
  return r;
}

// 0x39: address (32), length (16): writes the first `length` bytes of the collected chunks
// to RAM. Not answered when fewer bytes were collected or the block is not in RAM. The
// chunks stay, so a commit sent again after a lost reply is answered the same way.
std::optional<Unit::Reply> Unit::CommitRam(const std::vector<uint8_t>& request, uint64_t) {
  const uint32_t address = Get32(request, 4);
  const size_t length = Get16(request, 8);
  if (length == 0 || length > bootChunks_.bytes.size() || !ram_.Contains(address, length)) {
    return std::nullopt;
  }
  ram_.Write(address, bootChunks_.bytes.data(), length);
  Reply r = Echo(request);
  Put32(r, address);
  Put16(r, static_cast<uint32_t>(length));
  return r;
}

}  // namespace sim
