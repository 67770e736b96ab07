// Opening, reopening and closing the COM port, its lock file, and line-error reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuillSub/DynamicStrings.h"
#include "serial/PortErrors.h"
#include "serial/PortRecord.h"
#include "serial/SerialLinkState.h"

namespace firmcaster {

// Low-level open and configuration of one port. On failure the record is zero-filled and
// *error holds the error code (Windows numbering).
bool OpenPortDevice(PortRecord& port, int portNumber, int32_t baudRate, int stopBits, bool parityOn,
                    bool evenParity, bool ctsFlow, int16_t timeoutMs, int* error = nullptr);
// Open with retries while another program holds the port, probe at the programming rate,
// then the lock file (made only once the port is held). On failure *error (when given) holds
// the error code of the last open.
bool OpenPort(int* error = nullptr);
// Finish pending writes, report line errors, close, delete the lock file this run made.
void ClosePort();
// Closes the port for another program that needs it (the boot tool) but keeps holding its
// lock file, so another run of this program finds the port taken meanwhile; the next
// OpenPort of the same port keeps the lock file, ClosePort deletes it.
void ClosePortKeepingLock();
// Switches the open port to the current InitialBaudRate, EvenParity and HardwareHandshaking
// without letting go of it (opens the port when it is closed). False when the driver refuses
// the settings; the port then keeps running at its former line.
bool ChangeBaudRate();
// Purge the port and report the first pending line error.
void ReportLineErrors(PortRecord& port);
// One COM port of this computer as --list-ports shows it.
enum class ComPortState { kFree, kInUse, kNotAccessible };
struct ComPortListing {
  int number = 0;
  std::string device;  // what the number maps to (platform::ListSerialPortNames)
  ComPortState state = ComPortState::kFree;
  std::string reason;  // kNotAccessible: why, and for a denied device what would help
};
// The COM ports that exist, by number, each opened once the way the search opens a port
// (and let go at once: no wait for a busy port, no lock file, the run's port untouched).
// In use: held by another program (as "is being used by another application" in a search).
// A device whose port is not there is left out.
std::vector<ComPortListing> ListComPorts();

// Forgets everything the serial link holds for the run: the port record (the port itself is
// let go without closing work) and RunSerialLink (staging counts, totals, reply time limit,
// remembered open error, hardware handshaking, lock-file name). Part of the one reset of
// the link (ResetLinkState); the serial layer's own tests use it alone.
void ResetSerialLink();
// Makes ClosePort the routine that closes the port on every way out of the program.
void InstallPortCloser();

}  // namespace firmcaster
