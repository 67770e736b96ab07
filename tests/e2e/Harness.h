// Runs the real firmcaster binary in a folder of its own: a copy of the binary (so the log
// folders land there), its own HOME, XDG folders and TOLVENORDEVDIR, output captured in
// files, standard input from a pipe the test controls.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Polls the condition every few milliseconds until it holds; false when it still does not
// after the time limit. Tests wait for what they need to see, never for a fixed time.
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms, int every_ms = 10) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

// Whether the text holds the part (output and file checks).
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names beside a file that start with its name and a dot: what a rewrite of it leaves
// behind (its temporaries "<name>.<pid>.000", its lock file "<name>.lck").
inline std::vector<std::string> LeftBeside(const std::string& path) {
  std::vector<std::string> left;
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".";
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) left.push_back(name);
  }
  return left;
}

// Writes a parameter file: a "key=value" line, ended by CR LF, for each key not given "".
inline void WriteParameterFile(const std::string& path,
                               const std::map<std::string, std::string>& values) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& [key, value] : values) {
    if (!value.empty()) out << key << "=" << value << "\r\n";
  }
}

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(pid_t pid, int stdin_fd, std::string out_path, std::string err_path)
      : pid_(pid), stdin_fd_(stdin_fd), out_path_(std::move(out_path)),
        err_path_(std::move(err_path)) {}
  Process(Process&& other) noexcept
      : pid_(other.pid_), stdin_fd_(other.stdin_fd_), out_path_(std::move(other.out_path_)),
        err_path_(std::move(other.err_path_)) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
  }
  std::string Output() const { return ReadWholeFile(out_path_); }
  void SendInput(const std::string& text) {
    if (::write(stdin_fd_, text.data(), text.size()) < 0) perror("write");
  }
  void CloseInput() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits until the output contains the text; false after the time limit.
  bool WaitForOutput(const std::string& text, int timeout_ms = 20000) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout_ms, 20);
  }
  RunResult Wait(int timeout_ms = 60000) {
    RunResult result;
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = ReadWholeFile(out_path_);
    result.err = ReadWholeFile(err_path_);
    return result;
  }

 private:
  pid_t pid_;
  int stdin_fd_;
  std::string out_path_;
  std::string err_path_;
};

class Sandbox {
 public:
  explicit Sandbox(const std::string& binary = FIRMCASTER_BIN) {
    char tmpl[] = "/tmp/firmcaster-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/dev");
    program_ = root_ + "/bin/firmcaster";
    std::filesystem::copy_file(binary, program_);
    env_["HOME"] = root_ + "/home";
    env_["XDG_CONFIG_HOME"] = root_ + "/home/.config";
    env_["XDG_STATE_HOME"] = root_ + "/home/.local/state";
    env_["TOLVENORDEVDIR"] = root_ + "/dev";
    env_["PATH"] = "/usr/bin:/bin";
  }
  ~Sandbox() {
    if (std::getenv("FIRMCASTER_KEEP_SANDBOX") == nullptr) std::filesystem::remove_all(root_);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string LogFolder() const { return root_ + "/bin/LogFiles"; }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }
  // Runs the program as another user (a test running as root that needs a plain user); the
  // sandbox is opened to everybody for it.
  void RunAs(uid_t uid, gid_t gid) {
    run_uid_ = static_cast<int>(uid);
    run_gid_ = static_cast<int>(gid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (!e.is_symlink()) chmod(e.path().c_str(), 0777);
    }
    chmod(root_.c_str(), 0777);
  }

  // Starts the program with standard input a pipe that stays open until closed.
  Process Start(const std::vector<std::string>& args) {
    int in[2];
    if (pipe(in) != 0) abort();
    std::string out_path = root_ + "/stdout." + std::to_string(runs_);
    std::string err_path = root_ + "/stderr." + std::to_string(runs_);
    ++runs_;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
    // Everything the child needs is made before the fork: the virtual unit's thread may hold
    // the allocator's lock at that moment, and a child that allocated would wait for it
    // for ever. Between fork and exec the child only makes system calls.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      close(in[0]);
      close(in[1]);
      if (chdir(root_.c_str()) != 0) _exit(126);
      if (run_uid_ >= 0 && (setgroups(0, nullptr) != 0 || setgid(run_gid_) != 0 ||
                            setuid(run_uid_) != 0)) {
        _exit(125);
      }
      execve(program_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    return Process(pid, in[1], out_path, err_path);
  }

  // Runs to the end with the given standard input (then end of input).
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                int timeout_ms = 60000) {
    Process p = Start(args);
    p.SendInput(input);
    p.CloseInput();
    return p.Wait(timeout_ms);
  }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    if (!std::filesystem::exists(LogFolder())) return files;
    for (const auto& e : std::filesystem::directory_iterator(LogFolder())) {
      files.push_back(e.path().string());
    }
    return files;
  }

 private:
  std::string root_;
  std::string program_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
  int run_uid_ = -1;
  int run_gid_ = -1;
};

}  // namespace e2e
