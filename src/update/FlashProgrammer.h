// The flash programmer: a small program the boot loader takes into the unit's RAM and
// starts, through which the MCU flash, the file system and the manufacturing fields are
// written. Every request goes to BootAddress.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"

namespace firmcaster {

// Writes the programmer image into the unit's RAM through its boot loader, reads it back when
// VerifyOn is set (not on boot loader version 1), starts it and brings the line to the
// programmer's speed. name shows in the headline ("Downloading ..."; empty: "programmer").
// True when the programmer runs; false when a block write or the read-back failed. A missing
// image, a record larger than the unit's buffer and a line or programmer that cannot be
// reached end the run.
bool DownloadFlashProgrammer(Unit& unit, const uint8_t* image, uint32_t imageLength,
                             const char* name);

// Whether every record of the programmer image fits the unit's BufferSize (what its boot
// loader takes in one block; the download never cuts a record).
bool ProgrammerFits(const Unit& unit, const uint8_t* image, uint32_t imageLength);
// Ends the run with "Unable to update unit: buffer size is too small" when the chosen
// programmer image does not fit, before anything is sent; with restartWhenRefused the unit,
// sent into its boot loader for the update, is restarted first, back into its software.
void RequireProgrammerFits(Unit& unit, const uint8_t* image, uint32_t imageLength,
                           bool restartWhenRefused);

// Reads count bytes of the unit's memory back in blocks of at most 128 bytes (8 attempts a
// block) and compares them with expected. False for a count of 0.
bool VerifyMemory(uint32_t address, const uint8_t* expected, int32_t count);

// Starts the program in RAM at startAddress: 12 attempts, cycling the line through the
// current settings, 115200 and 9600 baud.
bool TransferToRamProgram(uint32_t startAddress);

// The programmer's version into the unit record (H8S2145 units: true without a request).
bool GetProgrammerVersion(Unit& unit);
// Sets the programmer's mode (this program always uses 1; H8S2145 units: true at once).
bool ConfigureProgrammer(const Unit& unit, uint8_t mode);
// Restarts the programmer after MCU flash programming and brings the line back to its
// speed.
bool ResetProgrammer(const Unit& unit);

}  // namespace firmcaster
