// The parameter file: key=value lines that a calling program hands over, and the channel
// back to it ("Message" after a fatal error). Lines end at CR; LF is ignored.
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
// Replaces every line with the key by key=value, or appends the line. The file is
// rewritten into "<name>.000" and then renamed over the original in one step.
void WriteParameter(const String& fileName, const String& key, const String& value);
