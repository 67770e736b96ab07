// The replaceable parts of the seam: the clock, the console and the child processes the program uses are the
// backend's own unless a test has installed others.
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

}  // namespace platform

}  // namespace firmcaster
