#include "shell/Prompts.h"

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace {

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

void ClosingPrompt() {
  if (RunSettings.YesToPrompts || RunSettings.ManufacturingMode) return;
  TextSink console = ConsoleSink();
  WriteText(console, "Press Enter key to continue");
  ReadConsoleKey();
  WriteText(console, "\r\n");
}
