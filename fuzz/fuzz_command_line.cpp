// The command line (app/CommandLine): the arguments (the input split at NUL bytes) either
// give run settings the rest of the run can use or end the run with the usage text and
// "Incorrect arguments". The run works in a scratch folder, where a parameter file named on
// the command line gets the fatal message: names are kept inside it (an absolute name is
// put under it, ".." taken apart).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "app/CommandLine.h"
#include "shell/RunSettings.h"

using namespace firmcaster;

namespace {

constexpr size_t kMostArguments = 64;

std::string KeptInside(std::string argument) {
  for (size_t at = argument.find(".."); at != std::string::npos; at = argument.find("..", at)) {
    argument[at + 1] = '_';
  }
  if (argument.size() > 1 && argument[0] == '/' && argument.find('/', 1) != std::string::npos) {
    argument = fuzzing::ScratchFolder() + argument;
  }
  return argument;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::StartTarget(nullptr);
  if (chdir(fuzzing::ScratchFolder().c_str()) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = {"firmcaster"};
  std::string current;
  for (size_t i = 0; i < size && arguments.size() < kMostArguments; ++i) {
    if (data[i] == 0) {
      arguments.push_back(KeptInside(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && arguments.size() < kMostArguments) arguments.push_back(KeptInside(current));
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  fuzzing::ReplyLine& line = fuzzing::ReplyLine::Get();
  line.Begin(0, nullptr);
  SaveArguments(static_cast<int>(arguments.size()), argv.data());
  const bool parsed = fuzzing::RunGuarded([] { ParseCommandLine(); });
  const std::string shown = line.Output();
  if (parsed) {
    if (RunSettings.PortNumber < 0 || RunSettings.PortNumber > kMaxPortNumber) __builtin_trap();
  } else if (shown.find("Usage: Firmcaster") == std::string::npos ||
             shown.find("Incorrect arguments") == std::string::npos) {
    __builtin_trap();
  }
  line.End();
  RunSettings = RunSettingsRecord{};
  fuzzing::ClearScratchFolder();
  return 0;
}
