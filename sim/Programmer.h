// The state of the boot loader's RAM download and of the RAM-resident flash programmer of a
// simulated unit. The commands themselves are Unit handlers, defined in BootLoader.cpp and
// Programmer.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Status bytes of the programmer's MCU writes (our choice; the program treats any non-zero
// status as a hardware failure).
constexpr uint8_t kWriteOk = 0x00;
constexpr uint8_t kWriteHardwareFailure = 0x01;  // bytes not erased, or a failing part
constexpr uint8_t kWriteOutsideFlash = 0x02;
constexpr uint8_t kWriteTooLong = 0x03;  // longer than the programmer's buffer

// Result codes of the manufacturing-field operations.
constexpr uint8_t kFieldsValid = 0;          // Preserve: both copies good; Check: same
constexpr uint8_t kFieldsMainFailed = 1;     // the main copy could not be written
constexpr uint8_t kFieldsSecondaryFailed = 2;
constexpr uint8_t kFieldsFromSecondary = 3;  // main repaired from the secondary copy
constexpr uint8_t kFieldsUpdated = 4;        // secondary copy rewritten from the main one
constexpr uint8_t kFieldsNoneValid = 5;
constexpr uint8_t kFieldsDifferent = 1;  // Check: the unit's record differs
constexpr uint8_t kFieldsBadSerial = 8;  // Update: the record is for another serial number
constexpr uint8_t kFieldsBadKey = 9;     // Update: the record's check word is wrong

// What the boot loader has been given in RAM.
struct RamImage {
  uint32_t base = 0;
  std::vector<uint8_t> bytes;  // 0xFF where nothing was written
  std::vector<bool> written;

  void Reset(uint32_t ramBase, uint32_t ramSize);
  bool Contains(uint32_t address, size_t count) const;
  void Write(uint32_t address, const uint8_t* data, size_t count);
  bool Written(uint32_t address) const;
};

// Chunks of the buffered protocol (through a proxy): collected by offset, then committed.
struct ChunkBuffer {
  std::vector<uint8_t> bytes;

  void Reset() { bytes.clear(); }
  // False when the chunk does not fit in `capacity` bytes.
  bool Put(uint32_t offset, const uint8_t* data, size_t count, size_t capacity);
};

// One run of the flash programmer: from its start (TransferToRamProgram) or its restart
// (ResetProgrammer) on.
struct ProgrammerRun {
  uint32_t blocks = 0;        // MCU blocks programmed in this run, counted from 1
  bool failed = false;        // a write failed: later writes are refused too
  int32_t lastSequence = -1;  // duplex writes: the last block taken in order
  uint16_t lastWord = 0;      // its sequence word and address, for cumulative acknowledgements
  uint32_t lastWindowAddress = 0;
  uint8_t lastWindowLength = 0;
  // Stop-and-wait and commits: the last block written, so that a block sent again after a
  // lost reply is acknowledged without being written twice.
  uint32_t lastAddress = 0;
  std::vector<uint8_t> lastData;
  uint8_t configuredMode = 0;
  bool bootLoaderWritten = false;  // an MCU block went into the boot loader's first 16 KiB
  ChunkBuffer chunks;

  void Reset() { *this = ProgrammerRun{}; }
};

}  // namespace sim
