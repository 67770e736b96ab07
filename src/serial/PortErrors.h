// The texts of port failures: the system text of the port's last error, the line errors,
// why an open failed, and the loss of an open port. Every text the serial layer reports
// about its port comes from here.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"
#include "serial/PortRecord.h"

// The report of an operation on a closed port.
constexpr const char* kPortNotOpenText = "Error: the port is not open";

// "Error: " + the system text of the port's last error (of the last failed open when the
// port is closed).
String PortErrorText(const PortRecord& port);
// Keeps the system text of a failed open for PortErrorText.
void RememberOpenErrorText(const std::string& systemText);
// "Error: " + a system text, cut to the length the system's message table gives.
String SystemErrorLine(const std::string& systemText);

// The message for the first line error set, in the order framing, overrun, parity, break,
// other; nullptr when none is set.
const char* LineErrorText(uint32_t errors);

// Why COM<port> did not open, as one line without its line end:
// "COM4 is not present on this computer", "COM4 is being used by another application",
// "COM4 does not support requested baud rate", "COM4: Error: Access denied ..." (a port the
// user may not open; the system text carries the reason and a hint) or "COM4:<code>:Error: ...".
String OpenFailureText(int port, int error);
// True when the error means that another program holds the port (worth waiting for).
bool PortHeldByAnotherProgram(int error);

// The fatal message of a port that went away while it was open (adapter unplugged, far end
// closed): "COM4 has been disconnected (Error: ...)".
String PortLostText(const PortRecord& port);
