// The parameter file: key=value lines that a calling program hands over, and the channel
// back to it ("Message" after a fatal error). Lines end with CR LF, LF or CR. A name that is
// there but is not a file (a folder, a pipe) ends the run with "INI File is not a file: ".
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

// The text after the first '=' of the first line whose key equals key; empty when the
// file does not exist, no line matches, or nothing follows the '='.
String ReadParameter(const String& fileName, const String& key);
// ReadParameter read as a decimal number (0 when empty or not a number).
int64_t ReadIntParameter(const String& fileName, const String& key);
// True for "1" or, in any letter case, "TRUE".
bool ReadBoolParameter(const String& fileName, const String& key);
// Replaces every line with the key by key=value, or appends the line; every line is
// written back with CR LF. A CR or LF inside the value is stored as a blank. Writers of one
// file in several processes take turns through the lock file "<name>.lck" beside it (a
// writer still holding it after 10 s ends the run as locked). The file is rewritten into
// this process's own "<name>.<process ID>.000" (created new, never through a link), given
// the original's owner, group and mode, and renamed over the original in one step, only
// when it was written and the original read completely. Where the owner cannot be kept
// (another user's file) or no temporary can be made beside it (a read-only folder), the
// file is rewritten in place, its space reserved first. False, with the reason on the
// stamped console, when the value could not be stored (a full disk); the original is then
// left as it was.
bool WriteParameter(const String& fileName, const String& key, const String& value);
// Nothing when the file has a line with the key. Otherwise a line on the debug output saying
// that the file has no such key the program recognises, naming a line that has the key with
// blanks around it or a byte-order mark before it (a different key for the readers).
void ReportUnrecognisedKey(const String& fileName, const String& key);

}  // namespace firmcaster
