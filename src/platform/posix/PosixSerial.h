// Helpers of the POSIX serial backend; not part of the seam. The line settings are set and
// read through the kernel's termios2 (in a source file of their own, because the kernel's
// termios definitions clash with the C library's), so that every rate, 128000 included, is
// set exactly.
#pragma once

#include <cstdint>

#include "platform/SerialDevice.h"

namespace firmcaster {

namespace platform::posix {

// Raw mode with the settings: 8 data bits, the stop bits, none/even/odd parity (parity also
// turns on input parity checking, INPCK), CTS output flow control when asked (CRTSCTS, which
// on Linux also drives RTS for input flow control), the receiver on and modem control lines
// ignored, reads that return at once. Returns 0 or an errno code; EINVAL when the driver
// refuses the rate or substitutes one more than 3% away from it.
int ApplyLineSettings(int fd, const SerialSettings& settings);

// The line settings of a terminal device as the kernel holds them (tests read them through
// the other end of a pseudo-terminal).
struct LineView {
  uint32_t baud = 0;
  bool eight_bits = false;
  bool two_stop_bits = false;
  bool parity = false;       // PARENB
  bool odd_parity = false;   // PARODD
  bool input_check = false;  // INPCK
  bool cts_flow = false;     // CRTSCTS
  bool raw = false;          // no canonical mode, echo, signals or output processing
};
bool ReadLineSettings(int fd, LineView* view);

// The Windows error code for an errno code; opening tells that the code came from opening
// the device, where an I/O error means a UART that is not there.
int WindowsErrorCode(int errno_code, bool opening);

}  // namespace platform::posix

}  // namespace firmcaster
