// The replaceable parts of the seam: the clock, the console and the child processes the program uses are the
// backend's own unless a test has installed others. And what the seam's file calls make
// together on every system: a file replaced whole through a temporary.
#include "platform/Platform.h"

namespace firmcaster {

namespace platform {

namespace {
Clock* installed_clock = nullptr;
Console* installed_console = nullptr;
ChildProcesses* installed_children = nullptr;
}  // namespace

Clock& GetClock() { return installed_clock != nullptr ? *installed_clock : SystemClock(); }
void SetClock(Clock* clock) { installed_clock = clock; }

Console& GetConsole() {
  return installed_console != nullptr ? *installed_console : SystemConsole();
}
void SetConsole(Console* console) { installed_console = console; }

ChildProcesses& GetChildProcesses() {
  return installed_children != nullptr ? *installed_children : SystemChildProcesses();
}
void SetChildProcesses(ChildProcesses* children) { installed_children = children; }

bool ReplaceFileWith(const std::string& path, const std::string& temporary, const void* data,
                     size_t size, std::string* failure) {
  failure->clear();
  RemoveFile(temporary);
  int error = 0;
  const int file = CreateNewFile(temporary, &error);
  if (file < 0) {
    *failure = SystemErrorText(error);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const long written = FileWrite(file, bytes + done, size - done);
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  if (done < size) *failure = LastErrorText();
  if (!FileClose(file) && failure->empty()) *failure = LastErrorText();
  if (done == size && failure->empty() && RenameReplacing(temporary, path)) return true;
  if (failure->empty()) *failure = LastErrorText();
  RemoveFile(temporary);
  return false;
}

}  // namespace platform

}  // namespace firmcaster
