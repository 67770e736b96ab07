// Moving whole files from the catalogue into a unit and making sure they arrived intact:
// deciding from the unit's own checksums whether a file must be written, writing it block by
// block through the file window (with a CRC property, and read back on request), sending
// update files with a CRC-16 or checksum trailer, and rewriting the strings file in the
// unit's EEPROM while the flash programmer runs. Also the four file checksums, the progress
// dots and the transfer statistics line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/UnitRecord.h"

namespace firmcaster {

// The four checksums a unit computes over a file it holds, over the file's bytes as 32-bit
// little-endian words, padded with zero bytes to a multiple of 256 bytes.
struct FileChecksums {
  uint32_t Checksum1 = 0;
  uint32_t Checksum2 = 0;
  uint32_t Checksum3 = 0;
  uint32_t Checksum4 = 0;
};
FileChecksums ComputeFileChecksums(const uint8_t* data, size_t size);

// What follows the data of an update file.
enum UpdateFileTrailer : int {
  kTrailerNone = 0,
  kTrailerCrc16 = 1,     // the two CRC-16 bytes, low byte first
  kTrailerChecksum = 2,  // the 32-bit Fletcher checksum, most significant byte first
};

// Header of the strings file: size (with the header), a second word, the magic and a check
// word, big-endian.
constexpr uint32_t kStringsHeaderSize = 12;
constexpr uint16_t kStringsMagic = 0x5354;  // "ST"

// The address file requests go to: the unit's Address while its software runs, BootAddress
// while the flash programmer runs; any other mode is fatal.
uint8_t FileAccessAddress(const Unit& unit);
// Whether the unit takes the long data frames (its software is 6.04 or later).
bool LongFramesFor(const Unit& unit);

// True when the file the unit holds differs from the new data (always with WriteAlways).
// checkCrc: also compare the CRC kept in the file's properties.
bool CompareUnitFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                     uint32_t size, bool checkCrc);
// Writes the file, adds its CRC as property 1 when asked, closes it and, with VerifyOn, reads
// it back; a read-back difference is fatal. True on success.
bool WriteUnitFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                   uint32_t size, bool addCrc);
// Writes an update file with its trailer (the unit's file is 2 or 4 bytes longer than the
// data) and, with VerifyOn, reads the data back, reporting every difference on the console
// without failing. True on success.
bool SendUpdateFile(const Unit& unit, uint8_t driveNo, uint16_t fileNo, const uint8_t* data,
                    uint32_t size, int trailer);
// Rewrites the strings file in the unit's EEPROM (the unit must run the flash programmer)
// unless the unit already holds the same header and force is clear; the header block is
// erased first and written last. largeEeprom: the unit has a working 128 KB EEPROM (only
// then is anything written). True when done or nothing was to be done.
bool UpdateStringsFile(const Unit& unit, bool force, const uint8_t* data, uint32_t size,
                       bool& largeEeprom);

// "Writing $00000080(128)" on the debug output: lead, the address in 8 hex digits and the
// length of the block.
void WriteBlockLine(const char* lead, uint32_t address, uint32_t length);

// Progress dots on the console: 60 for a whole file.
void ShowProgress(uint32_t position, uint32_t total);
// Ends the dots line and forgets the file.
void EndProgress();

// The line rate of a transfer in baud (11 bits a byte); 0 ms counts as 1.
int32_t TransferDataRate(uint32_t bytes, uint32_t milliseconds);
// "Bytes sent = 1024 : Time = 100 mS : Data rate = 112640 baud" on the debug output; lead is
// "Bytes sent = " or "Bytes received = ". A transfer of 0 ms shows "Time = 0 mS" and its
// rate as if 1 ms had passed.
void WriteTransferStatistics(const char* lead, uint32_t bytes, uint32_t milliseconds);

}  // namespace firmcaster
