// Helpers shared by the POSIX backend's source files; not part of the seam.
#pragma once

#include <string>

namespace firmcaster {

namespace platform::posix {

// The path with every '\' taken as '/': the program builds paths with '\' separators.
std::string NativePath(const std::string& path);
// Sets the last error text to the system's message for errno-style code.
void SetErrnoText(int code);

}  // namespace platform::posix

namespace platform::posix {

// True when a signal has been recorded and the process is not already ending: the next
// CheckInterrupt will end it. Waits restore what they changed before calling it.
bool InterruptEndsProcess();
// True once the process has started to end.
bool Exiting();
// Records a stop that is not a signal (a console that can no longer be written), unless a
// signal is recorded already: the run ends at its next wait as after a signal.
void RecordStop(int reason);

}  // namespace platform::posix

}  // namespace firmcaster
