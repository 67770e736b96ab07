// The run log: one file per run in "LogFiles" beside the program, every line stamped with
// the milliseconds since it was opened; old logs are removed late in the month.
#pragma once

#include "QuillSub/DynamicStrings.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"

namespace firmcaster {

// The folder the program keeps its data in: the program's own folder, or, when that is
// not writable on POSIX (an installed program), ${XDG_STATE_HOME:-$HOME/.local/state}/Tolvenor.
// Ends without a separator. An installed program with neither XDG_STATE_HOME nor HOME has
// none: the message for the fatal report is then put in *failure (when given).
String ProgramDataFolder(String* failure = nullptr);

// Opens the run log (folder, clean-up, name, console line, first lines). False with the
// text for the fatal report in *failure when the log cannot be made (no folder for it, a
// state folder that cannot be made, a file that cannot be created); the caller ends the run.
bool OpenRunLog(String* failure);
// Writes the final line end and closes the log; nothing (true) when it is not open. False
// when any part of the log could not be written (a full disk): the caller reports it.
bool EndRunLog();
// The name of the run's log (empty before it is opened).
const String& RunLogName();

// "20YY-MM-DD hh-mm-ss.log" of the time.
String LogFileBaseName(const platform::LocalTime& time);
// Whether a log file of this name is old on the given day (the clean-up's date rules).
bool IsOldLogFile(const char* name, const platform::LocalTime& now);
// Creates a new, empty log file in the folder and returns its name: "20YY-MM-DD hh-mm-ss.log",
// or with " (2)", " (3)" ... before ".log" when the name is taken (by a run started in the
// same second, or by anything else, a symbolic link included: no link is followed). The
// file is handed over open in *file when file is given, else closed. Empty, with the
// errno-style code in *error, when the folder does not take the file.
String ClaimLogFileName(const String& logFolder, const platform::LocalTime& now,
                        BufferedFile** file = nullptr, int* error = nullptr);
// Whether the name has the form of a run's log: "20YY-MM-DD hh-mm-ss.log", or with " (N)"
// before ".log". The clean-up deletes no other file.
bool IsRunLogName(const char* name);
// The clean-up of the log folder under "Cleanup.lck"; runs only from the 22nd on. Only
// files named as run logs are deleted; a stop ends it between two files (the lock
// removed, then the run ends as stopped). False
// with "Cannot open directory: " + folder in *failure when the folder cannot be listed.
bool CleanUpOldLogs(const String& logFolder, const platform::LocalTime& now, String* failure);

}  // namespace firmcaster
