// Opening, reopening and closing the COM port, its lock file, and line-error reports.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"
#include "serial/PortRecord.h"

// True while the port is opened with CTS output flow control.
extern bool HardwareHandshaking;
// The lock file this run holds; empty when none.
extern String LockFilePath;

// Low-level open and configuration of one port. On failure the record is zero-filled and
// *error holds the error code (Windows numbering).
bool OpenPortDevice(PortRecord& port, int portNumber, int32_t baudRate, int stopBits, bool parityOn,
                    bool evenParity, bool ctsFlow, int16_t timeoutMs, int* error = nullptr);
// Lock file, open with retries while another program holds the port, probe at the
// programming rate. On failure *error (when given) holds the error code of the last open.
bool OpenPort(int* error = nullptr);
// Finish pending writes, report line errors, close, delete the lock file.
void ClosePort();
// Close and reopen the same port with the current InitialBaudRate, EvenParity and
// HardwareHandshaking.
bool ChangeBaudRate();
// Purge the port and report the first pending line error.
void ReportLineErrors(PortRecord& port);
// "Error: " + the system text of the port's last error (of the last failed open when the
// port is closed).
String PortErrorText(const PortRecord& port);
// The report of an operation on a closed port.
constexpr const char* kPortNotOpenText = "Error: the port is not open";
// The message for the first line error set, in the order framing, overrun, parity, break,
// other; nullptr when none is set.
const char* LineErrorText(uint32_t errors);
// Makes ClosePort the routine that closes the port on every way out of the program.
void InstallPortCloser();
