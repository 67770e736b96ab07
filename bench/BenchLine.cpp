/*
 * Runs jobs over a simulated serial line, measures them and prints the results as table rows, and
 * also times port scans and a separately started copy of the program. A PacedRun installs the line
 * and resets the global run state, Open then opens the port, and Measure brackets a job with
 * clock, CPU and traffic readings that PrintRow turns into ratios. StartBench comes first, because
 * it installs the console whose kept text is shown if the process exits before TableComplete.
 * MeasureScan and RunProgram work instead on real time, in scratch folders they remove again.
 */
#include "BenchLine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "QuillSub/DynamicStrings.h"
#include "QuillSub/QuillSub.h"
#include "files/RemoteFileAccess.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"

using namespace firmcaster;

namespace bench {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double PeakMemoryMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, hence the single division.
  return usage.ru_maxrss / 1024.0;
}

namespace {

// Blocks of `block` bytes for the payload, the last one shorter; and their data bytes.
uint64_t Blocks(uint64_t payload, uint32_t block) { return (payload + block - 1) / block; }

}  // namespace

// Each block pays for its head, its acknowledgement and one turnaround. For 300 bytes in blocks of
// 128 with head 11 and ack 12 there are 3 blocks, so 300 + 3 * 23 = 369 bytes; at 19200 baud that
// is about 0.211 s, plus 3 ms of turnarounds.
double StopAndWaitSeconds(uint64_t payload, uint32_t block, uint32_t head, uint32_t ack,
                          int32_t rate) {
  const double bytes = static_cast<double>(payload) + Blocks(payload, block) * (head + ack);
  return bytes * ByteSeconds(rate) + Blocks(payload, block) * TurnaroundSeconds();
}

double WindowSeconds(uint64_t payload, uint32_t block, uint32_t head, uint32_t ack, int32_t rate) {
  // Only the head is multiplied by the block count; the acknowledgement is added once. The
  // 300-byte example of StopAndWaitSeconds gives 300 + 33 + 12 = 345 bytes here, about 0.198 s,
  // plus a single 1 ms turnaround.
  const double bytes = static_cast<double>(payload) + Blocks(payload, block) * head + ack;
  return bytes * ByteSeconds(rate) + TurnaroundSeconds();
}

PacedRun::PacedRun(const sim::Bus& bus, int32_t rate)
    : port_(std::make_unique<paced::PacedPort>(bus)) {
  port_->Line().SetTurnaroundUs(kTurnaroundUs);
  port_->Install();
  FreshRun(rate);
}

// Whole records are replaced first and single fields set afterwards, so nothing from an earlier
// run survives. The boot address has to follow ResetLinkState, or the reset could undo it.
void PacedRun::FreshRun(int32_t rate) {
  RunSettings = RunSettingsRecord{};
  RunSettings.PortNumber = 1;
  RunSettings.InitialBaudRate = rate;
  InstallOutputGates();
  ConsoleLine = ConsoleLineState{};
  ResetLinkState();
  ResetRemoteFileAccess();
  RunLink.BootAddress = 1;
}

// Members are destroyed after the destructor's body, so port_ still exists while the global state
// is reset.
PacedRun::~PacedRun() {
  // The port record lets go of the paced device before the line goes.
  ResetLinkState();
  ResetRemoteFileAccess();
  RunSettings = RunSettingsRecord{};
}

bool PacedRun::Open(int32_t rate) {
  if (!OpenPortDevice(RunPort, 1, rate, 2, false, false, false, 0)) return false;
  RunSerialLink.ReplyTimeout = BaseReplyTimeout;
  return true;
}

// Everything is a difference between readings before and after the job, so several jobs can be
// measured on one line. A job that throws yields no result, which is why MeasureFirstUnitOnly
// catches fatal ends inside its job.
Measured PacedRun::Measure(const std::function<bool()>& job) {
  Measured m;
  const uint64_t startUs = port_->NowUs();
  // A copy, since the subtractions below need the counts as they stood before the job.
  const sim::MemoryLine::Traffic before = port_->Line().Carried();
  const double startCpu = CpuSeconds();
  const double startHarness = port_->HarnessCpuSeconds();
  const uint64_t startSlept = port_->SleptUs();
  m.done = job();
  // The program's own CPU time: the line model and the simulated units are left out. (The
  // two clocks differ by their granularity; a share below it reads as 0.)
  m.cpuSeconds =
      std::max(0.0, CpuSeconds() - startCpu - (port_->HarnessCpuSeconds() - startHarness));
  m.lineSeconds = static_cast<double>(port_->NowUs() - startUs) / 1e6;
  m.pausedSeconds = static_cast<double>(port_->SleptUs() - startSlept) / 1e6;
  const sim::MemoryLine::Traffic& after = port_->Line().Carried();
  m.traffic.programBytes = after.programBytes - before.programBytes;
  m.traffic.programUs = after.programUs - before.programUs;
  m.traffic.unitBytes = after.unitBytes - before.unitBytes;
  m.traffic.unitUs = after.unitUs - before.unitUs;
  m.traffic.replies = after.replies - before.replies;
  return m;
}

void PrintRowHeader() {
  std::printf("%-40s %7s %10s %9s %9s %9s %7s\n", "mode", "baud", "bytes/s", "of line", "of bound",
              "line s", "CPU");
}

void PrintRow(const Row& row) {
  // A run whose port never opened keeps the default done = false and lands here too. The check on
  // lineSeconds also keeps the divisions below from dividing by zero.
  if (!row.measured.done || row.measured.lineSeconds <= 0) {
    std::printf("%-40s %7d  FAILED: the unit does not hold what was sent\n", row.mode.c_str(),
                row.rate);
    return;
  }
  // For 32768 bytes in 20 s at 19200 baud this is 1638 bytes/s; the line could carry 19200 / 11 =
  // 1745, so "of line" shows 0.939. "of bound" comes down to boundSeconds / lineSeconds, where 1
  // means the run took just its bound.
  const double bytesPerSecond = row.payload / row.measured.lineSeconds;
  const double lineBytesPerSecond = row.rate / kBitsPerByte;
  const double boundBytesPerSecond = row.payload / row.boundSeconds;
  std::printf("%-40s %7d %10.0f %9.3f %9.3f %9.2f %6.2f%%\n", row.mode.c_str(), row.rate,
              bytesPerSecond, bytesPerSecond / lineBytesPerSecond,
              bytesPerSecond / boundBytesPerSecond, row.measured.lineSeconds,
              100.0 * row.measured.cpuSeconds / row.measured.lineSeconds);
}

namespace {

// The program's console while the benchmark runs: the last lines it wrote, kept for the
// report of a run that ends early.
class QuietConsole : public platform::Console {
 public:
  void Write(const char* data, size_t size) override { Keep(data, size); }
  void WriteError(const char* data, size_t size) override { Keep(data, size); }
  void Watch(std::function<void(const std::string&)> watcher) { watcher_ = std::move(watcher); }
  // Whatever waits for a key gets Enter at once, so a run does not stall on a person.
  int ReadKey() override { return '\r'; }
  int PollKey() override { return -1; }
  const std::string& Kept() const { return kept_; }

 private:
  void Keep(const char* data, size_t size) {
    // The watcher gets each write as its own piece, so a text it looks for may be split over
    // several calls.
    if (watcher_) watcher_(std::string(data, size));
    kept_.append(data, size);
    constexpr size_t kKeep = 4000;
    // Trimming waits until the text passes 8000 characters and then keeps the last 4000, so the
    // front is not erased on every write.
    if (kept_.size() > 2 * kKeep) kept_.erase(0, kept_.size() - kKeep);
  }
  std::string kept_;
  std::function<void(const std::string&)> watcher_;
};

QuietConsole quietConsole;
bool tableComplete = false;

void ShowWhyIncomplete() {
  if (tableComplete) return;
  // Rows already printed are flushed first, so that they come out ahead of the report.
  std::fflush(stdout);
  std::fprintf(stderr, "\nthe benchmark ended early; the program's last output:\n%s\n",
               quietConsole.Kept().c_str());
}

}  // namespace

void StartBench() {
  platform::SetConsole(&quietConsole);
  // The handler runs on a normal exit and reads quietConsole, which was constructed before this
  // registration and is therefore destroyed only after the handler has run.
  std::atexit(ShowWhyIncomplete);
  StartMicroClock();
  CreateStringHeap();
}

void TableComplete() { tableComplete = true; }

void WatchConsole(std::function<void(const std::string& text)> watcher) {
  quietConsole.Watch(std::move(watcher));
}

// The reference is to the live buffer, which further console output changes; copy what must last.
const std::string& ConsoleKept() { return quietConsole.Kept(); }

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

ScanCost MeasureScan(int scans) {
  ScanCost cost;
  // At least one scan, so that scanMs is not empty when the median and the best are taken.
  cost.scans = std::max(1, scans);
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char folder[] = "/tmp/firmcaster-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    cost.error = "cannot make a scratch folder";
    return cost;
  }
  const std::string root = folder;
  std::filesystem::create_directories(root + "/dev");
  std::filesystem::create_directories(root + "/config");
  std::filesystem::create_directories(root + "/lock");
  setenv("TOLVENORDEVDIR", (root + "/dev").c_str(), 1);  // an empty device folder
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("TOLVENORLOCKDIR", (root + "/lock").c_str(), 1);
  InstallOutputGates();

  // The scan over ports that do not exist.
  std::vector<double> scanMs;
  for (int i = 0; i < cost.scans; ++i) {
    Unit unit;
    // Set again on each pass, so that every search starts from the same port number whatever the
    // last one left.
    RunSettings.PortNumber = 0;
    const Clock::time_point start = Clock::now();
    const bool found = SearchAllPorts(unit);
    scanMs.push_back(Milliseconds(Clock::now() - start));
    if (found) {
      cost.error = "a unit was found in an empty device folder";
      std::filesystem::remove_all(root);
      return cost;
    }
  }

  // One port on which nothing answers: a pseudo-terminal with nobody reading it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  const std::string link = root + "/dev/com1";
  // The order matters: the slave side must be granted and unlocked before it can be opened, and a
  // failure stops the chain. The link is made only now because the scans above needed the folder
  // empty.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      symlink(ptsname(master), link.c_str()) != 0) {
    cost.error = "cannot make a pseudo-terminal for COM1";
    if (master >= 0) close(master);
    std::filesystem::remove_all(root);
    return cost;
  }
  RunSettings.PortNumber = 1;
  RunSettings.InitialBaudRate = 19200;
  bool answered = false;
  if (!OpenPort()) {
    cost.error = "cannot open the pseudo-terminal as COM1";
  } else {
    SaveConnectionBaudRate();
    Unit unit;
    const Clock::time_point start = Clock::now();
    answered = CheckUnitId(unit);
    cost.silentPortMs = Milliseconds(Clock::now() - start);
    ClosePort();
    if (answered) cost.error = "something answered on a silent line";
  }
  // The master stays open until the port is closed; closing it earlier would hang up the line
  // instead of leaving it silent.
  close(master);
  std::filesystem::remove_all(root);
  // Read before ResetLinkState, which puts the link state back. An error found above returns only
  // after this cleanup, with measured still false.
  cost.replyLimitMs = RunLink.ShortReplyTimeout;
  ResetLinkState();
  RunSettings = RunSettingsRecord{};
  if (!cost.error.empty()) return cost;

  std::sort(scanMs.begin(), scanMs.end());
  // With an even count this is the upper of the two middle values: for 4 scans, index 2, the third
  // smallest.
  cost.medianMs = scanMs[scanMs.size() / 2];
  cost.bestMs = scanMs.front();
  cost.measured = true;
  return cost;
}

namespace {

// Starts a program with its arguments and the environment given on top of this one, its
// output to `output`; its process id, or -1.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& output) {
  const pid_t pid = fork();
  // The parent leaves here with the child's id, or -1 if fork failed; the rest runs in the child
  // only.
  if (pid != 0) return pid;
  // putenv keeps the pointer rather than a copy, so the strings must live until execv; the child's
  // own copy of the vector sees to that.
  for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  if (out >= 0) {
    // Both streams share one open file and so one offset, which keeps them from overwriting each
    // other.
    dup2(out, 1);
    dup2(out, 2);
  }
  if (in >= 0) dup2(in, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio flushing, so the child
  // neither prints ShowWhyIncomplete's report nor repeats the parent's buffered rows.
  _exit(127);
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::string& simulator,
                      const std::string& busFile, const std::vector<std::string>& options) {
  ProgramRun run;
  char folder[] = "/tmp/firmcaster-program-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    run.error = "cannot make a scratch folder";
    return run;
  }
  const std::string root = folder;
  std::filesystem::create_directories(root + "/dev");
  const std::string link = root + "/dev/com1";
  const pid_t sim = Start({simulator, "--bus", busFile, "--link", link}, {}, root + "/sim.log");
  // Waits up to 200 * 25 ms = 5 s for the link to appear, the sign that the simulator is ready.
  for (int i = 0; i < 200 && !std::filesystem::is_symlink(link); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (sim < 0 || !std::filesystem::is_symlink(link)) {
    run.error = "the virtual unit did not start";
  } else {
    // A copy in the scratch folder: the program writes its run log beside itself.
    const std::string copy = root + "/firmcaster";
    std::error_code copyError;
    // With an error code the copy does not throw; if it fails, the program is run from its
    // original path.
    std::filesystem::copy_file(program, copy, copyError);
    std::vector<std::string> argv = {copyError ? program : copy};
    argv.insert(argv.end(), options.begin(), options.end());
    const Clock::time_point start = Clock::now();
    const pid_t pid =
        Start(argv,
              {"TOLVENORDEVDIR=" + root + "/dev", "XDG_CONFIG_HOME=" + root + "/config",
               "TOLVENORLOCKDIR=" + root, "TOLVENORSAMPLEDATA=1"},
              root + "/program.log");
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so the simulator's time and memory stay out of
    // the figures.
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
      run.wallSeconds = Milliseconds(Clock::now() - start) / 1000.0;
      run.ran = true;
      // A program ended by a signal has no exit status and is reported as -1.
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.peakMemoryMb = usage.ru_maxrss / 1024.0;
      run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    } else {
      run.error = "the program could not be run";
    }
  }
  // The check matters because kill with -1 would signal every process it may. The simulator is
  // stopped and reaped before its folder is removed.
  if (sim > 0) {
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
  }
  std::filesystem::remove_all(root);
  return run;
}

}  // namespace bench
