// The fatal exit and the clean-up that runs whatever way the run ends: the fatal report,
// the stop handler that the exit-time functions run, and the hook that closes the COM port.
// Every layer above the foundation ends a run through FatalError.
#pragma once

#include "QuillSub/DynamicStrings.h"
#include "QuillSub/QuillSubPC.h"

namespace firmcaster {

// "Fatal Error: " + message on the information output, port and log closed, the message
// stored under "Message" in a named parameter file (exit code 2; a message that could not be
// stored there is reported as not stored), else exit code 1. The run
// ends through the fatal handler (QuillSubPC.h: SetFatalHandler), which ends the process
// unless a test installed another.
[[noreturn]] void FatalError(const String& message);
[[noreturn]] void FatalError(const char* message);
// A fatal error of the parameter file itself (it cannot be read or replaced): reported as
// FatalError reports, port and log closed, nothing stored in the parameter file, which is
// the file at fault: "Message not stored in <file>" and exit code 2 when a file is named
// (exit code 1 without one), then the closing prompt.
[[noreturn]] void FatalErrorNotStored(const String& message);
// The end of a run that failed after reporting it in its own words: as FatalError without
// the "Fatal Error: " line (port and log closed, the message stored under "Message" with
// exit code 2, else exit code 1).
[[noreturn]] void EndRunFailed(const String& message);
// The end of a run that completed while some of its units could not be updated: the port
// and the log closed, the message (the run's last line, already shown) stored under
// "Message" in a named parameter file, the closing prompt, exit code 3 either way.
[[noreturn]] void EndRunPartial(const String& message);
// A line that a failed run adds after its message while a step is under way that leaves the
// unit damaged when it is cut short (nullptr: none). The step sets it and clears it once the
// unit is whole again.
void SetFailureNote(const char* line);

// Ends the run after the operator answered "no" where the run cannot go on: no message, exit
// code 1 (the stop handler closes port and log).
[[noreturn]] void EndRunAnsweredNo();

// Ends the run log (RunLogFile.h: EndRunLog); a log that could not be written completely (a
// full disk) is reported on the console. False then.
bool EndRunLogReported();

// The routine that closes the COM port on every way out; the serial layer installs it.
using PortCloserFn = void (*)();
void SetPortCloser(PortCloserFn closer);
void CloseComPort();

// Registers the exit-time handler, which runs the stop handler while it is armed and ends
// the console line.
void RegisterExitHandler();
// Armed from the opening of the log to the end of the job.
void ArmStopHandler();
void DisarmStopHandler();
bool StopHandlerArmed();

}  // namespace firmcaster
