// Fatal paths inside a test's own process: while a ScopedFatalThrow lives, a fatal report
// (from the foundation or the shell's FatalError) throws FatalEnd with its exit code after
// everything it prints and closes, instead of ending the process. Death tests stay for the
// process exit itself.
#pragma once

#include <optional>

#include "QuillSub/QuillSubPC.h"

namespace firmcaster {

namespace fatal_testing {

struct FatalEnd {
  int exitCode;
};

class ScopedFatalThrow {
 public:
  ScopedFatalThrow() { SetFatalHandler(Throw); }
  ~ScopedFatalThrow() { SetFatalHandler(nullptr); }
  ScopedFatalThrow(const ScopedFatalThrow&) = delete;
  ScopedFatalThrow& operator=(const ScopedFatalThrow&) = delete;

 private:
  static void Throw(int exitCode) { throw FatalEnd{exitCode}; }
};

// Runs the action under a ScopedFatalThrow: the exit code of the fatal end it reached, or
// nothing when it returned normally.
template <typename Action>
std::optional<int> FatalExitCode(Action&& action) {
  ScopedFatalThrow guard;
  try {
    action();
  } catch (const FatalEnd& end) {
    return end.exitCode;
  }
  return std::nullopt;
}

}  // namespace fatal_testing

}  // namespace firmcaster
