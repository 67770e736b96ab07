#include "shell/RunSettings.h"

#include "QuillSub/QuillSub.h"

namespace firmcaster {

RunSettingsRecord RunSettings;

namespace {
int saved_argc = 0;
char** saved_argv = nullptr;
}  // namespace

void InstallOutputGates() {
  // The gates hold addresses, so a switch set later by the command line works without another
  // call.
  OutputGates.silence = &RunSettings.Silence;
  OutputGates.debug_on = &RunSettings.DebugOn;
  OutputGates.detailed_debug = &RunSettings.DetailedDebug;
}

void SaveArguments(int argc, char** argv) {
  saved_argc = argc < 0 ? 0 : argc;
  saved_argv = argv;
}

int ArgumentCount() { return saved_argc; }

String GetArgument(int n) {
  if (n < 0 || n >= saved_argc || saved_argv == nullptr || saved_argv[n] == nullptr) {
    return String();
  }
  return String(saved_argv[n]);
}

int32_t CheckedPortNumber(int64_t value) {
  return value >= 0 && value <= kMaxPortNumber ? static_cast<int32_t>(value) : -1;
}

int32_t ParsePortNumber(const char* text) { return ParseNumberUpTo(text, kMaxPortNumber); }

int32_t ParseNumberUpTo(const char* text, int32_t max) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > max) return -1;  // stops before the number could overflow
  }
  if (negative) value = -value;
  return value >= 0 && value <= max ? static_cast<int32_t>(value) : -1;
}

}  // namespace firmcaster
