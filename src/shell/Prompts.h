// Console prompts: the yes/no question, a number read key by key and the closing prompt.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

// Writes the question and " (y/n)" and reads one key; true for 'Y' or 'y'. True at once,
// printing nothing, with -y.
bool AskYesNo(const String& question);
// A signed decimal read key by key from the console; the first non-digit key ends it.
int64_t ReadNumber();
// A port number read as ReadNumber reads it; 0 (no port) for a number outside the port
// numbers (ParsePortNumber).
int16_t ReadPortNumber();
// "Press Enter key to continue" and one key; skipped with -y and in manufacturing mode.
void ClosingPrompt();

}  // namespace firmcaster
