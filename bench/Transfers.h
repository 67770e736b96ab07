// Each way the program moves bulk data, run through the program's own library into the
// in-process virtual unit on the paced line, with the mode's protocol bound: the payload over
// the time the mode's own request frames, acknowledgements and turnarounds must take. Every
// run checks that the unit ends up holding what was sent (flash, RAM, files, EEPROM) or that
// the program got back what the unit holds.
#pragma once

#include <cstdint>
#include <vector>

#include "BenchLine.h"

namespace bench {

// A software image written into the MCU flash: LARGE records stop-and-wait, 128-byte pieces
// in a duplex window of 8, 128-byte records stop-and-wait.
std::vector<Row> McuWriteRows(int32_t rate, uint32_t payload);
// A flash programmer downloaded into the boot loader's RAM: LARGE records stop-and-wait,
// 128-byte records in a duplex window of 8, 128-byte records stop-and-wait.
std::vector<Row> ProgrammerRows(int32_t rate, uint32_t payload);
// A file written into the unit's file system (window of 8, and one block at a time), a file
// read back with read-ahead, and an update file sent to a remote unit through the unit on
// the port.
std::vector<Row> FileRows(int32_t rate, uint32_t payload);
// The strings file rewritten in the EEPROM through the flash programmer: in a duplex window,
// and stop-and-wait.
std::vector<Row> StringsRows(int32_t rate, uint32_t payload);

}  // namespace bench
