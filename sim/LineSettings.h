// Line settings of the simulated serial line: speed, stop bits and parity. Data bits are
// always 8. Reading and setting them on a terminal device uses termios2, so that rates
// without a B-constant (128000) are seen and set exactly.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct LineSettings {
  uint32_t baud = 19200;
  bool twoStopBits = true;
  bool evenParity = false;

  bool operator==(const LineSettings&) const = default;
};

// "19200 8N2", "115200 8E2", "9600 8N1".
std::string Describe(const LineSettings& settings);

// Bits one byte takes on the wire: start bit, 8 data bits, parity bit if any, stop bits.
int BitsPerByte(const LineSettings& settings);

// Time one byte takes on the wire, in nanoseconds.
uint64_t ByteTimeNs(const LineSettings& settings);

// Reads the settings of an open terminal device. A pseudo-terminal does not keep PARENB,
// so the parity flag is INPCK (which a program that sets even parity also sets).
bool ReadLineSettings(int fd, LineSettings& settings);

// Puts an open terminal device into raw mode (no echo, no line editing, no character
// translation, reads return what is there) with the given settings; even parity sets
// PARENB and INPCK.
bool ApplyLineSettings(int fd, const LineSettings& settings);

}  // namespace sim
