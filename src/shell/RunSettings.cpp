#include "shell/RunSettings.h"

#include "QuillSub/QuillSub.h"

RunSettingsRecord RunSettings;

namespace {
int16_t saved_argc = 0;
char** saved_argv = nullptr;
}  // namespace

void InstallOutputGates() {
  OutputGates.silence = &RunSettings.Silence;
  OutputGates.debug_on = &RunSettings.DebugOn;
  OutputGates.detailed_debug = &RunSettings.DetailedDebug;
}

void SaveArguments(int argc, char** argv) {
  saved_argc = static_cast<int16_t>(argc);
  saved_argv = argv;
}

int ArgumentCount() { return saved_argc; }

String GetArgument(int n) {
  if (n < 0 || n >= saved_argc || saved_argv == nullptr || saved_argv[n] == nullptr) {
    return String();
  }
  return String(saved_argv[n]);
}
