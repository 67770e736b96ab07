// The rules that choose, for one unit, the flash programmer, the boot loader image and the
// software image from the catalogue, and the comparison of the unit's software checksum with
// the expected values of its software entry. The choices go into the unit's record; the
// download and update steps work only from there.
#pragma once

#include "record/UnitRecord.h"

// Fills ProgrammerImage (and for H8S2145 transmitters StringsProgrammerImage) by McuType,
// BootLoaderVersion, UnitClass and BufferSize (above 128: the LARGE programmer) and writes
// the selection lines to the debug output. Pre-production and card-tester units (the latter
// when delivered by update files) keep the programmer the record already holds. Ends the
// run where no programmer applies; otherwise true.
bool SelectFlashProgrammer(Unit& unit, bool updateFiles);

// Fills BootLoaderImage, FlashBlockSize and PreserveBackupFields; false (record untouched)
// for MCU types without a boot loader image. A unit class without a row ends the run.
bool SelectBootLoaderImage(Unit& unit);

// Fills SoftwareImage by UnitClass and McuType, or leaves it null when there is no software
// for the unit. eeprom128k picks between the two H8S2145 transmitter builds.
void SelectSoftwareImage(Unit& unit, bool eeprom128k = false);

// Writes the new and the current checksum lines and the verdict to the debug output; true
// when the unit's Checksum or CheckWord differs from the expected values of its software
// entry. A unit without a software entry ends the run.
bool CompareSoftwareChecksum(const Unit& unit, bool eeprom128k = false);
