// Operations on the files of a unit's own file system: open, create, read (one block at a
// time, or with read-ahead over a ring of 9 slots), queued writes through the file-block
// window, flush, set properties, get attributes and close; plus the three flash-programmer
// requests on the strings file in the unit's EEPROM.
//
// Files are named by a drive number and a 16-bit file number. At most one remote file is
// open at a time; this module keeps its state. Every request goes to the unit address the
// caller gives (the unit's Address while its software runs, BootAddress while the flash
// programmer runs), through the packet engine on the process-wide RunPort.
//
// Results: OpenFile, CreateFile and CloseFile return whether the exchange completed and hand
// back the unit's result byte; the operation succeeded only when both are good (result 0).
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

// Most data bytes one read or write request carries.
constexpr int32_t kFileBlockSize = 128;
// Slots of the read-ahead ring (one stays free, so at most 8 requests are in flight).
constexpr int kReadWindowSlots = 9;
constexpr int kReadWindowRequests = 8;
// Longest properties text SetFileProperties sends.
constexpr int kMaxPropertiesLength = 239;

struct FileAttributes {
  int32_t FileSize = 0;
  uint32_t Checksum1 = 0;
  uint32_t Checksum2 = 0;
  uint32_t Checksum3 = 0;
  uint32_t Checksum4 = 0;
  String Properties;  // typed-property list, up to 255 bytes
};

// EEPROM states reported with the strings-file header.
constexpr uint8_t kEepromSmall = 0;         // 8 KB EEPROM
constexpr uint8_t kEepromLargeWorking = 1;  // 128 KB EEPROM working
constexpr uint8_t kEepromLargeFailed = 2;   // 128 KB EEPROM failed

struct StringFileAttributes {
  uint8_t EepromState = 0;
  uint32_t Size = 0;
  uint32_t SecondWord = 0;
  uint16_t Magic = 0;
  uint16_t CheckWord = 0;
};

// --- Open, create, close --------------------------------------------------------------------

// Opens a file for reading. longFrames: the unit takes the long data frames (its software
// is 6.04 or later); log extraction passes false. On a completed reply the read-ahead ring is
// emptied and the file counts as open for reading, whatever the result byte.
bool OpenFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, bool longFrames,
              uint8_t& result);
// Creates (or truncates) a file and opens it for writing; the file-block window is emptied.
bool CreateFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, bool longFrames,
                uint8_t& result);
// Closes the open file. A file open for reading has its outstanding read-ahead replies
// drained first; a file open for writing has every queued block acknowledged first (a
// failure there makes the close fail even when the unit closed the file). The request is
// sent even when nothing is open. On a completed reply both open flags are cleared.
bool CloseFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint8_t& result);

// --- Reading --------------------------------------------------------------------------------

// Reads one block of at most 128 bytes at the offset, waiting for the reply. count: in, the
// bytes wanted; out, the bytes copied into buffer (0 on failure). A unit that reports a
// flash-drive failure fails the read.
bool ReadFile(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset, uint8_t* buffer,
              int32_t& count);
// Reads the next bytes of the file opened with OpenFile, at the offset the caller has reached
// (start at 0 and add each returned count), keeping up to 8 read-ahead requests in flight.
// count: in, the most bytes wanted (the buffer's size; at most 128 are returned per call);
// out, the bytes copied (0 on failure, and 0 at the end of the file when the unit sends
// empty blocks there). The ring itself knows which block is due: a lost reply is asked for
// again at that block's offset.
bool ReadFileRemote(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                    uint8_t* buffer, int32_t& count);

// --- Writing --------------------------------------------------------------------------------

// Queues one block (at most 128 bytes) of the file opened with CreateFile; it goes out at
// once and is kept until the unit acknowledges it.
bool QueueWriteBlock(uint8_t address, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                     const uint8_t* data, int32_t length);
// Waits until every queued block is acknowledged; false (and "FlushFileRemote failed") when
// no file is open for writing or a block is lost.
bool FlushFileRemote(uint8_t address, uint8_t driveNo, uint16_t fileNo);
// Sends the properties text of the file (shorter than 240 bytes; a longer one is an
// internal error that stops the program).
bool SetFileProperties(uint8_t address, uint8_t driveNo, uint16_t fileNo, const String& properties);

// --- Attributes -----------------------------------------------------------------------------

// Asks for the file's size, the four checksums the unit computes over it and its properties.
// expectedSize is passed on to the unit. result: the unit's result byte (0 = the file exists
// and the attributes are valid).
bool GetFileAttributes(uint8_t address, uint8_t driveNo, uint16_t fileNo, int32_t expectedSize,
                       uint8_t& result, FileAttributes& attributes);

// --- Strings file (flash programmer, always at BootAddress) ---------------------------------

bool GetStringFileAttributes(StringFileAttributes& attributes);
// Writes one block (at most 128 bytes) of the strings file. On a windowed link it is queued
// in the strings-block window (FinishStringsBlocks waits for the rest). A non-zero status
// from the unit is fatal ("Error writing to file:").
bool WriteStringsBlock(uint32_t offset, const uint8_t* data, int32_t length);
// Reads one block back and compares it with the expected bytes; a difference is fatal
// ("Verify file failed at ").
bool VerifyStringsBlock(uint32_t offset, const uint8_t* expected, int32_t length);

// --- State (tests and diagnostics) ----------------------------------------------------------

bool RemoteFileOpenForReading();
bool RemoteFileOpenForWriting();
// Read-ahead requests in flight.
int ReadWindowOutstanding();
// Forgets the open file and empties the read-ahead ring (tests, and a fresh run).
void ResetRemoteFileAccess();

}  // namespace firmcaster
