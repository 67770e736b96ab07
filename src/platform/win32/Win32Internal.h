// Helpers shared by the Windows backend's source files; not part of the seam. No Windows
// types here: <windows.h> is included by the source files only.
#pragma once

#include <string>

namespace firmcaster {

namespace platform::win32 {

// Sets the last error text to the C run-time's message for an errno code.
void SetErrnoText(int code);
// The system's message for a GetLastError code (FormatMessage), without the line end.
std::string Win32ErrorText(unsigned long code);
// Sets the last error text to the system's message for a GetLastError code.
void SetSystemErrorText(unsigned long code);
// True when a signal has been recorded and the process is not already ending: the next
// CheckInterrupt will end it.
bool InterruptEndsProcess();

}  // namespace platform::win32

}  // namespace firmcaster
