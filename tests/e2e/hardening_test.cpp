// The real program against bad files, broken consoles, signals at awkward moments and
// command lines out of range.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;
using e2e::Contains;

// A run whose standard output is a pipe the test holds: the sandbox's program and folders,
// standard input from /dev/null, standard error to a file.
class PipedRun {
 public:
  // pipe_size: the pipe's capacity in bytes (0: the system's default, 64 KB on Linux).
  PipedRun(const Sandbox& box, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env = {}, int pipe_size = 0) {
    int out[2];
    if (pipe(out) != 0) abort();
    if (pipe_size > 0) fcntl(out[0], F_SETPIPE_SZ, pipe_size);
    capacity_ = fcntl(out[0], F_GETPIPE_SZ);
    read_end_ = out[0];
    std::vector<std::string> env = {
        "HOME=" + box.path("home"),
        "XDG_CONFIG_HOME=" + box.path("home/.config"),
        "XDG_STATE_HOME=" + box.path("home/.local/state"),
        "TOLVENORDEVDIR=" + box.path("dev"),
        "TOLVENORLOCKDIR=" + box.path("lock"),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string program = box.path("bin/firmcaster");
    std::string err_path = box.path("stderr.piped");
    std::string root = box.root();
    // Made before the fork: between fork and exec the child only makes system calls (the
    // virtual unit's thread may hold the allocator's lock at the fork).
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out[1], 1);
      dup2(err, 2);
      close(out[0]);
      close(out[1]);
      if (chdir(root.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
  }
  ~PipedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseReader();
  }
  // Reads up to n bytes of the output (less at its end).
  std::string Read(size_t n) {
    std::string text;
    while (text.size() < n) {
      char buffer[4096];
      const ssize_t got = read(read_end_, buffer, std::min(sizeof buffer, n - text.size()));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
  // Bytes waiting in the pipe.
  int Waiting() const {
    int n = 0;
    ioctl(read_end_, FIONREAD, &n);
    return n;
  }
  void CloseReader() {
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  int Capacity() const { return capacity_; }
  // Whether a thread of the run sleeps in a write (the system call it is in, from /proc).
  bool BlockedInWrite() const {
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "syscall");
      long number = -1;
      if ((in >> number) && (number == SYS_write || number == SYS_writev)) return true;
    }
    return false;
  }
  // The exit code (-1 killed by a signal, -2 still running after the time limit); the
  // signal that killed it in *killed_by.
  int Wait(int timeout_ms, int* killed_by) {
    int status = 0;
    if (!e2e::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms)) {
      return -2;
    }
    pid_ = -1;
    *killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  int capacity_ = 0;
};

bool LockFolderEmpty(const Sandbox& box) {
  const std::string folder = box.path("lock");
  return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

// The run log holds "-- stopped" and ends with the clean-up's last line end (an empty
// stamped line).
bool LogEndsStopped(const Sandbox& box) {
  const std::vector<std::string> logs = box.LogFiles();
  if (logs.size() != 1) return false;
  const std::string log = ReadWholeFile(logs[0]);
  return Contains(log, ": -- stopped\r\n") && std::regex_search(log, std::regex("\r\n\\d{6}: \r\n$"));
}

// firmcaster -x -y -d | head -c 2000: the reader goes away in the middle of the run.
TEST(HardeningEndToEnd, AReaderThatGoesAwayEndsTheRunCleanly) {
  Sandbox box;
  std::filesystem::create_directories(box.path("lock"));
  VirtualUnit unit(box, e2e::ExampleBus("da2-logs.bus"));
  START_UNIT(unit);
  PipedRun run(box, {"-x", "-y", "-d"}, {"TOLVENORSAMPLEDATA=1"});
  EXPECT_EQ(run.Read(2000).size(), 2000u);
  run.CloseReader();
  int killed_by = 0;
  const int code = run.Wait(60000, &killed_by);
  EXPECT_EQ(killed_by, 0) << "killed by signal " << killed_by;
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(LockFolderEmpty(box));
  EXPECT_TRUE(LogEndsStopped(box)) << ReadWholeFile(box.LogFiles().at(0));
}

// A console write blocked by a full pipe gives way to a stop within about a second.
TEST(HardeningEndToEnd, AStopEndsARunBlockedOnAFullConsolePipe) {
  Sandbox box;
  std::filesystem::create_directories(box.path("lock"));
  VirtualUnit unit(box, e2e::ExampleBus("da2-logs.bus"));
  START_UNIT(unit);
  // A small pipe that nobody reads: the run's detailed trace fills it long before its end.
  PipedRun run(box, {"-x", "-y", "-dd"}, {"TOLVENORSAMPLEDATA=1"}, 4096);
  ASSERT_TRUE(e2e::WaitUntil([&] { return run.Waiting() >= run.Capacity(); }, 30000, 20))
      << "the run ended before it filled the pipe";
  ASSERT_TRUE(e2e::WaitUntil([&] { return run.BlockedInWrite(); }, 10000))
      << "the run never blocked on the full pipe";
  const auto stopped_at = std::chrono::steady_clock::now();
  run.Signal(SIGTERM);
  int killed_by = 0;
  const int code = run.Wait(10000, &killed_by);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_NE(code, -2) << "still blocked 10 s after the stop";
  EXPECT_EQ(killed_by, 0);
  EXPECT_EQ(code, 1);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(LockFolderEmpty(box));
  EXPECT_TRUE(LogEndsStopped(box));
}

// The CommPort setting file is a pipe: opening it for reading would wait for a writer.
TEST(HardeningEndToEnd, APipeAsTheSettingFileNeitherHangsNorKeepsAStop) {
  Sandbox box;
  const std::string folder = box.path("home/.config/Orvanex/Tolvenor");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(mkfifo((folder + "/CommPort").c_str(), 0600), 0);
  e2e::Process p = box.Start({});
  ASSERT_TRUE(p.WaitForOutput("Please enter COM port number (1,2,3...): ", 10000)) << p.Output();
  p.Signal(SIGINT);
  RunResult r = p.Wait(10000);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "-- stopped")) << r.out;
}

// A stop right at the start, before the unit search: the handlers are there already.
TEST(HardeningEndToEnd, AStopDuringTheStartUpEndsTheRunWithItsCleanUp) {
  Sandbox box;
  // No unit: without -y the run waits at the port prompt, so the stop always finds it running.
  e2e::Process p = box.Start({});
  ASSERT_TRUE(p.WaitForOutput("Firmcaster 6.11r04", 10000));
  p.Signal(SIGINT);
  RunResult r = p.Wait(10000);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "-- stopped")) << r.out;
  EXPECT_TRUE(LogEndsStopped(box));
}

TEST(HardeningEndToEnd, PortNumbersOutOfRangeNeverTurnNegative) {
  Sandbox box;
  RunResult r = box.Run({"-y", "99999"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Incorrect arguments\r\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "COM-"));

  // A setting file out of range is no recorded port.
  const std::string folder = box.path("home/.config/Orvanex/Tolvenor");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/CommPort", std::ios::binary) << "99999";
  RunResult searched = box.Run({"-d"}, "99999\r");  // typed at the port prompt
  EXPECT_FALSE(Contains(searched.out, "COM-")) << searched.out;
  EXPECT_FALSE(Contains(searched.out, "loaded from registry")) << searched.out;
}

TEST(HardeningEndToEnd, TooManyArgumentsAreIncorrectArguments) {
  Sandbox box;
  std::vector<std::string> args(32767, "-y");  // 32768 with the program's name
  RunResult r = box.Run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.out, "Fatal Error: Incorrect arguments\r\n")) << r.out.substr(0, 400);
}

TEST(HardeningEndToEnd, AnLfOnlyParameterFileSwitchesManufacturingModeAndKeepsItsLines) {
  Sandbox box;
  box.SetEnv("TOLVENORPORT", "COM7");  // no such port
  const std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary) << "Firmforge=1\nSerialNo=123\n";
  RunResult r = box.Run({"-y", ini});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(Contains(r.out, "Press Enter key to continue"));
  EXPECT_EQ(ReadWholeFile(ini),
            "Firmforge=1\r\nSerialNo=123\r\nMessage=Unable to connect to Tolvenor unit\r\n");
}

TEST(HardeningEndToEnd, AParameterFileThatIsAFolderIsReportedAndLeavesNothingBehind) {
  Sandbox box;
  const std::string ini = box.path("station.ini");
  std::filesystem::create_directories(ini);
  RunResult r = box.Run({"-y", ini});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.out, "INI File is not a file: " + ini)) << r.out;
  EXPECT_TRUE(Contains(r.out, "Message not stored in " + ini)) << r.out;
  EXPECT_FALSE(Contains(r.out, "locked"));
  EXPECT_TRUE(e2e::LeftBeside(ini).empty());
}

TEST(HardeningEndToEnd, TheLastConsoleLineEndsWithItsLineEnd) {
  Sandbox box;
  box.SetEnv("TOLVENORPORT", "COM7");
  RunResult r = box.Run({"-y"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << r.out;
}

}  // namespace
