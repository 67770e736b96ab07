// The texts of port failures: the system text of the port's last error, the line errors,
// why an open failed, and the loss of an open port. Every text the serial layer reports
// about its port comes from here.
#pragma once

#include <cstdint>

#include <string>

#include "QuillSub/DynamicStrings.h"
#include "platform/SerialDevice.h"
#include "serial/PortRecord.h"

namespace firmcaster {

// The report of an operation on a closed port.
constexpr const char* kPortNotOpenText = "Error: the port is not open";

// "Error: " + the system text of the port's last error (of the last failed open when the
// port is closed).
String PortErrorText(const PortRecord& port);
// Keeps the system text of a failed open for PortErrorText.
void RememberOpenErrorText(const std::string& systemText);
// Keeps what a failed open tells: its system text, and for a device the user may not open
// what would help (AccessAdvice).
void RememberOpenFailure(const platform::SerialOpenError& failure);

// What a device the user may not open is like and what would help, for the message:
// "/dev/ttyUSB0: owner root, group dialout, mode 0660; the user op is in the groups op,
// users; add the user to group dialout (usermod -a -G dialout op) and log in again". Joining
// the group is advised only when the group may read and write the device.
std::string AccessAdvice(const platform::DeviceAccess& access);
// "Error: " + a system text, cut to the length the system's message table gives.
String SystemErrorLine(const std::string& systemText);

// The message for the first line error set, in the order framing, overrun, parity, break,
// other; nullptr when none is set.
const char* LineErrorText(uint32_t errors);

// Why COM<port> did not open, as one line without its line end:
// "COM4 is not present on this computer", "COM4 is being used by another application",
// "COM4 does not support requested baud rate", "COM4: Access denied (...); <advice>" (a port
// the user may not open: the reason and what would help; without the advice when not
// withAdvice) or "COM4:<code>:Error: ...".
String OpenFailureText(int port, int error, bool withAdvice = true);
// True when the error means that another program holds the port (worth waiting for).
bool PortHeldByAnotherProgram(int error);

// The fatal message of a port that went away while it was open (adapter unplugged, far end
// closed): "COM4 has been disconnected (Error: ...)".
String PortLostText(const PortRecord& port);

}  // namespace firmcaster
