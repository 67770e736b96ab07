// How much the scan of COM1 to COM99 costs when the ports are not there, set against the
// reply time limits that any search must spend anyway: one reply limit, and the check of
// one port on which nothing answers (measured here on a pseudo-terminal with nobody at the
// other end). The scan over absent ports should be a small fraction of either; the numbers
// are printed as ratios, not judged.
//
// Usage: discovery_scan [scans]   (default 50)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "QuillSub/DynamicStrings.h"
#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/PacketEngine.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"

namespace {

using Clock = std::chrono::steady_clock;

// Swallows the program's output; the benchmark prints its own.
class QuietConsole : public platform::Console {
 public:
  void Write(const char*, size_t) override {}
  void WriteError(const char*, size_t) override {}
  int ReadKey() override { return '\r'; }
  int PollKey() override { return -1; }
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::max(1, atoi(argv[1])) : 50;

  char folder[] = "/tmp/firmcaster-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = folder;
  std::filesystem::create_directories(root + "/dev");
  std::filesystem::create_directories(root + "/config");
  setenv("TOLVENORDEVDIR", (root + "/dev").c_str(), 1);  // an empty device folder
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  unsetenv("TOLVENORLOCKDIR");

  QuietConsole console;
  platform::SetConsole(&console);
  StartMicroClock();
  CreateStringHeap();
  InstallOutputGates();

  // The scan over ports that do not exist.
  std::vector<double> scanMs;
  for (int i = 0; i < scans; ++i) {
    Unit unit;
    RunSettings.PortNumber = 0;
    const Clock::time_point start = Clock::now();
    const bool found = SearchAllPorts(unit);
    scanMs.push_back(Milliseconds(Clock::now() - start));
    if (found) {
      std::fprintf(stderr, "a unit was found in an empty device folder\n");
      return 1;
    }
  }

  // One port on which nothing answers: a pseudo-terminal with nobody reading it.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("posix_openpt");
    return 1;
  }
  const std::string link = root + "/dev/com1";
  if (symlink(ptsname(master), link.c_str()) != 0) {
    std::perror("symlink");
    return 1;
  }
  RunSettings.PortNumber = 1;
  RunSettings.InitialBaudRate = 19200;
  if (!OpenPort()) {
    std::fprintf(stderr, "cannot open the pseudo-terminal as COM1\n");
    return 1;
  }
  SaveConnectionBaudRate();
  Unit unit;
  const Clock::time_point start = Clock::now();
  const bool answered = CheckUnitId(unit);
  const double silentMs = Milliseconds(Clock::now() - start);
  ClosePort();
  close(master);
  std::filesystem::remove_all(root);
  if (answered) {
    std::fprintf(stderr, "something answered on a silent line\n");
    return 1;
  }

  const double scan = Median(scanMs);
  const double best = *std::min_element(scanMs.begin(), scanMs.end());
  const double replyLimit = RunLink.ShortReplyTimeout;
  std::printf("scan of COM1-COM99, none present: median %.3f ms, best %.3f ms (%d scans)\n", scan,
              best, scans);
  std::printf("one reply time limit (%d ms): the scan costs %.4f of it\n",
              RunLink.ShortReplyTimeout, scan / replyLimit);
  std::printf("check of one silent port (measured %.0f ms): the scan costs %.5f of it\n",
              silentMs, scan / silentMs);
  return 0;
}
