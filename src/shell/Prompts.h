// Console prompts, the fatal-error exit and the clean-up that runs whatever way the
// process ends.
#pragma once

#include "QuillSub/DynamicStrings.h"

// Writes the question and " (y/n)" and reads one key; true for 'Y' or 'y'. True at once,
// printing nothing, with -y.
bool AskYesNo(const String& question);
// A signed decimal read key by key from the console; the first non-digit key ends it.
int64_t ReadNumber();
// "Press Enter key to continue" and one key; skipped with -y and in manufacturing mode.
void ClosingPrompt();

// "Fatal Error: " + message on the information output, port and log closed, the message
// stored under "Message" in a named parameter file (exit code 2), else exit code 1.
[[noreturn]] void FatalError(const String& message);
[[noreturn]] void FatalError(const char* message);

// The routine that closes the COM port on every way out; the serial layer installs it.
using PortCloserFn = void (*)();
void SetPortCloser(PortCloserFn closer);
void CloseComPort();

// Registers the exit-time handler, which runs the stop handler while it is armed.
void RegisterExitHandler();
// Armed from the opening of the log to the end of the job.
void ArmStopHandler();
void DisarmStopHandler();
bool StopHandlerArmed();
