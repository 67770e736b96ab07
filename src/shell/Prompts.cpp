/*
 * Asks on the console and reads the answers one key at a time, with the run settings deciding
 * whether a prompt appears at all.
 */
#include "shell/Prompts.h"

#include <string>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

// ReadDecimal pulls its characters through this function pointer; the source argument is unused
// because the keys come from the console.
char KeySourceGet(TextSource*) { return static_cast<char>(ReadConsoleKey()); }

}  // namespace

bool AskYesNo(const String& question) {
  if (RunSettings.YesToPrompts) return true;
  TextSink console = ConsoleSink();
  WriteString(console, question);
  WriteText(console, " (y/n)");
  int key = ReadConsoleKey();
  WriteText(console, "\r\n");
  return key == 'Y' || key == 'y';
}

int64_t ReadNumber() {
  TextSource keys;
  keys.get = KeySourceGet;
  return ReadDecimal(keys);
}

int16_t ReadPortNumber() {
  // Read as ReadNumber reads, but kept as text: a long row of digits must not wrap into a
  // port number.
  std::string text;
  int key = ReadConsoleKey();
  while (key == ' ' || key == '\t') key = ReadConsoleKey();
  if (key == '-') {
    text += '-';
    key = ReadConsoleKey();
  }
  while (key >= '0' && key <= '9') {
    text += static_cast<char>(key);
    key = ReadConsoleKey();
  }
  // As a 64-bit number 18446744073709551621 would wrap to 5, a plausible port; ParsePortNumber
  // sees all the digits, and a negative result becomes 0.
  const int32_t port = ParsePortNumber(text.c_str());
  return static_cast<int16_t>(port < 0 ? 0 : port);
}

void ClosingPrompt() {
  if (RunSettings.YesToPrompts || RunSettings.ManufacturingMode) return;
  TextSink console = ConsoleSink();
  WriteText(console, "Press Enter key to continue");
  ReadConsoleKey();
  WriteText(console, "\r\n");
}

}  // namespace firmcaster
