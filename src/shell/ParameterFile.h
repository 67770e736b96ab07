// The parameter file: key=value lines that a calling program hands over, and the channel
// back to it ("Message" after a fatal error). Lines end with CR LF, LF or CR. A name that is
// there but is not a file (a folder, a pipe) ends the run with "INI File is not a file: ".
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

// The text after the first '=' of the first line whose key equals key; empty when the
// file does not exist, no line matches, or nothing follows the '='.
String ReadParameter(const String& fileName, const String& key);
// ReadParameter read as a decimal number (0 when empty or not a number).
int64_t ReadIntParameter(const String& fileName, const String& key);
// True for "1" or, in any letter case, "TRUE".
bool ReadBoolParameter(const String& fileName, const String& key);
// Replaces every line with the key by key=value, or appends the line; every line is
// written back with CR LF. The file is rewritten into a new "<name>.000" (never through a
// link), given the original's mode and renamed over the original in one step, only when
// it was written and read completely. False, with the reason on the stamped console, when
// the value could not be stored (a full disk); the original is then left as it was.
bool WriteParameter(const String& fileName, const String& key, const String& value);
