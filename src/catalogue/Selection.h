// The rules that choose, for one unit, the flash programmer, the boot loader image and the
// software image from the catalogue, and the comparison of the unit's software checksum with
// the expected values of its software entry. The choices are returned as values; the unit's
// record is only read.
#pragma once

#include <cstdint>
#include <optional>

#include "record/UnitRecord.h"

namespace firmcaster {

// An image to send: null with length 0 when there is none.
struct Image {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The programmers chosen for a unit: the flash programmer and, for H8S2145 transmitters, the
// programmer of the strings EEPROM.
struct ProgrammerImages {
  Image programmer;
  Image stringsProgrammer;
};

// The boot loader image of a unit and how its flash is written.
struct BootLoaderChoice {
  Image image;
  uint16_t flashBlockSize = 0;
  bool preserveBackupFields = false;  // false for test software and pre-production boot loaders
};

// Chooses by McuType, BootLoaderVersion, UnitClass and BufferSize (above 128: the LARGE
// programmer) and writes the selection lines to the debug output. Pre-production and
// card-tester units (the latter when delivered by update files) get the programmer the boot
// tool supplied (none when it supplied none). Ends the run where no programmer applies.
ProgrammerImages SelectFlashProgrammer(const Unit& unit, bool updateFiles,
                                       Image fromBootTool = {});

// Nothing for MCU types without a boot loader image. A unit class without a row ends the run.
std::optional<BootLoaderChoice> SelectBootLoaderImage(const Unit& unit);

// The software image by UnitClass and McuType; none when there is no software for the unit.
// eeprom128k picks between the two H8S2145 transmitter builds.
Image SelectSoftwareImage(const Unit& unit, bool eeprom128k = false);

// Writes the new and the current checksum lines and the verdict to the debug output; true
// when the unit's Checksum or CheckWord differs from the expected values of its software
// entry. A unit without a software entry ends the run.
bool CompareSoftwareChecksum(const Unit& unit, bool eeprom128k = false);

}  // namespace firmcaster
