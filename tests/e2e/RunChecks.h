// What a run leaves behind, for the fault and interruption tests: the units' state once the
// bus has settled, the extracted unit logs, the run log, the port lock folder and the
// processes the run may have started. A job is described by its example bus and options,
// and judged against a clean run of the same job.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace e2e {

// Orphans of the program (a child it left running) become children of the test process, so
// that ExpectNoChildLeft can see them.
inline void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// True when the test process has no child left (the program has been waited for).
inline bool NoChildLeft() {
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  return pid == -1 && errno == ECHILD;
}

// Every extracted unit log by file name, with its bytes.
inline std::map<std::string, std::string> ExtractedLogs(const Sandbox& box) {
  std::map<std::string, std::string> files;
  const std::string folder = box.path("bin/TolvenorLogFiles");
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    files[e.path().filename().string()] = ReadWholeFile(e.path().string());
  }
  return files;
}

// The log's name of an incomplete copy "<name>.<process ID>.partial"; empty for any other.
inline std::string PartialOf(const std::string& name) {
  const std::string partial = ".partial";
  if (name.size() <= partial.size() ||
      name.compare(name.size() - partial.size(), partial.size(), partial) != 0) {
    return "";
  }
  const std::string stem = name.substr(0, name.size() - partial.size());
  const size_t dot = stem.rfind('.');
  if (dot == std::string::npos || dot + 1 == stem.size() ||
      stem.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
    return "";
  }
  return stem.substr(0, dot);
}

// Extracted logs are whole copies of what a clean run saves, or kept as ".partial" and then
// no longer than the whole log: never a short copy under a log's own name.
inline void ExpectLogsWholeOrMarkedPartial(const std::map<std::string, std::string>& logs,
                                           const std::map<std::string, std::string>& whole) {
  for (const auto& [name, bytes] : logs) {
    const bool marked = !PartialOf(name).empty();
    const std::string base = marked ? PartialOf(name) : name;
    const auto it = whole.find(base);
    ASSERT_NE(it, whole.end()) << "unexpected log file " << name;
    if (marked) {
      EXPECT_LE(bytes.size(), it->second.size()) << name;
      EXPECT_EQ(it->second.compare(0, bytes.size(), bytes), 0) << name << " is not a prefix";
    } else {
      EXPECT_EQ(bytes, it->second) << name << " passed off as whole";
    }
  }
}

// The newest run log holds the line `shows` (when given: "-- stopped", the fatal message)
// and ends with its last line whole; the port lock folder is empty again.
inline void ExpectRunClosed(const Sandbox& box, const std::string& shows) {
  std::vector<std::string> logs = box.LogFiles();
  ASSERT_FALSE(logs.empty());
  std::sort(logs.begin(), logs.end());
  const std::string log = ReadWholeFile(logs.back());
  if (!shows.empty()) {
    // Each line of the log is stamped: the first line of the text is looked for.
    EXPECT_TRUE(Contains(log, ": " + shows.substr(0, shows.find('\r')))) << log;
  }
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\n$"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\r\n)\\d{6}: [^\r\n]*\r\n$"))) << log;
  const std::string locks = box.path("locks");
  EXPECT_TRUE(!std::filesystem::exists(locks) || std::filesystem::is_empty(locks));
}

// Waits until the output holds each of the texts, one after the other; false after the
// time limit.
inline bool WaitForOutputs(Process& p, const std::vector<std::string>& texts,
                           int timeoutMs = 60000) {
  return WaitUntil(
      [&] {
        const std::string out = p.Output();
        size_t at = 0;
        for (const std::string& text : texts) {
          at = out.find(text, at);
          if (at == std::string::npos) return false;
          at += text.size();
        }
        return true;
      },
      timeoutMs, 20);
}

// One job of the program: an example bus, the options, and the unit that a fault is aimed
// at (0 the unit on the port, 1.. its remote units).
struct Job {
  const char* bus;
  std::vector<std::string> args;
  // The text of the parameter file the job runs with (a production station's); empty: none.
  std::string parameters = "";
};

// What a job leaves when it completes: the units' state, the line speed of the unit on the
// port, the extracted logs.
struct JobResult {
  std::string state;
  uint32_t baud = 0;
  std::map<std::string, std::string> logs;
};

// A sandbox set up as a field technician's machine: the sample catalogue allowed, port lock
// files in "locks".
inline void PrepareSandbox(Sandbox& box) {
  box.SetEnv("TOLVENORSAMPLEDATA", "1");
  box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
  std::filesystem::create_directories(box.path("locks"));
}

inline JobResult ResultOf(Sandbox& box, VirtualUnit& unit) {
  AwaitBusSettled(unit);
  return {unit.simulator().StateText(), unit.simulator().Status(0).listening.baud,
          ExtractedLogs(box)};
}

// The same units' state and extracted logs. first: the run that met the fault recovered, so
// the unit on the port also listens at the speed of the clean run and has refused nothing;
// else the run after a failed or stopped one (a run goes back to the speed it found the unit
// at, so after a run that left the unit at the programming speed the next leaves it there).
// A unit that was restarted while one of its update files was incomplete refuses that file
// (and keeps what it had); the refusal stays in its record. Left out of the comparison of a
// run that completes the job after such a stop.
inline std::string WithoutRefusals(const std::string& state) {
  std::string kept;
  size_t start = 0;
  while (start < state.size()) {
    size_t end = state.find('\n', start);
    end = end == std::string::npos ? state.size() : end + 1;
    const std::string line = state.substr(start, end - start);
    if (!(Contains(line, " update_file ") && Contains(line, " refused"))) kept += line;
    start = end;
  }
  return kept;
}

inline void ExpectSameResult(const JobResult& got, const JobResult& clean, bool first) {
  if (first) {
    EXPECT_EQ(got.state, clean.state);
  } else {
    EXPECT_EQ(WithoutRefusals(got.state), WithoutRefusals(clean.state));
  }
  if (first) {
    EXPECT_EQ(got.baud, clean.baud);
  }
  // The incomplete copies of a stopped run stay beside the whole logs, each a prefix of its log.
  std::map<std::string, std::string> whole;
  for (const auto& [name, bytes] : got.logs) {
    if (PartialOf(name).empty()) whole[name] = bytes;
  }
  EXPECT_EQ(whole, clean.logs);
  ExpectLogsWholeOrMarkedPartial(got.logs, clean.logs);
}

// The job run once on a fresh bus without faults.
inline JobResult RunClean(const Job& job) {
  Sandbox box;
  PrepareSandbox(box);
  VirtualUnit unit(box, ExampleBus(job.bus));
  std::string error;
  EXPECT_TRUE(unit.Start(&error)) << error;
  std::vector<std::string> args = job.args;
  if (!job.parameters.empty()) {
    std::ofstream(box.path("station.ini"), std::ios::binary) << job.parameters;
    args.push_back(box.path("station.ini"));
  }
  const RunResult r = box.Run(args, "", 100000);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return ResultOf(box, unit);
}

// The clean run of a job is the same for every cell that compares against it, so it is made
// once per build and kept in a folder of the build tree (FIRMCASTER_CLEAN_RUNS overrides it):
// the first cell to need it runs it under a file lock while the others wait, then read it.
// A kept run names the binaries and the bus file it was made with; when one of them changed
// it is made again. A clean run that failed is never kept: each cell then runs it itself.
inline std::string CleanRunFolder() {
  const char* own = std::getenv("FIRMCASTER_CLEAN_RUNS");
  if (own != nullptr && *own != 0) return own;
#ifdef E2E_CLEAN_RUN_DIR
  return E2E_CLEAN_RUN_DIR;
#else
  return "";
#endif
}

// What the job is: the name of its kept run.
inline std::string CleanRunKey(const Job& job) {
  std::string text = std::string(job.bus) + "\n" + job.parameters;
  for (const std::string& a : job.args) text += "\n" + a;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::ostringstream key;
  key << std::hex << h;
  return key.str();
}

// What the job is and what it was run with: a kept run is used only when all of it matches.
inline std::string CleanRunStamp(const Job& job) {
  std::ostringstream stamp;
  stamp << "bus " << job.bus << "\n";
  for (const std::string& a : job.args) stamp << "arg " << a << "\n";
  stamp << "parameters " << job.parameters.size() << " " << job.parameters << "\n";
  for (const std::string& file : {std::string(FIRMCASTER_BIN), std::string("/proc/self/exe")}) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return "";
    stamp << "binary " << file << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
          << st.st_mtim.tv_nsec << "\n";
  }
  stamp << "busfile " << ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/" + job.bus) << "\n";
  return stamp.str();
}

// A length before each text: states and logs hold any bytes.
inline void PutText(std::ostream& out, const std::string& text) {
  out << text.size() << "\n" << text << "\n";
}

inline bool GetText(std::istream& in, std::string& text) {
  size_t size = 0;
  if (!(in >> size) || in.get() != '\n') return false;
  text.assign(size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return false;
  return in.get() == '\n';
}

inline std::string KeptText(const std::string& stamp, const JobResult& result) {
  std::ostringstream out;
  PutText(out, stamp);
  PutText(out, result.state);
  out << result.baud << "\n" << result.logs.size() << "\n";
  for (const auto& [name, bytes] : result.logs) {
    PutText(out, name);
    PutText(out, bytes);
  }
  return out.str();
}

inline std::optional<JobResult> ReadKept(const std::string& path, const std::string& stamp) {
  std::istringstream in(ReadWholeFile(path));
  std::string kept_stamp;
  JobResult result;
  size_t logs = 0;
  if (!GetText(in, kept_stamp) || kept_stamp != stamp || !GetText(in, result.state) ||
      !(in >> result.baud >> logs)) {
    return std::nullopt;
  }
  for (size_t i = 0; i < logs; ++i) {
    std::string name;
    std::string bytes;
    if (!GetText(in, name) || !GetText(in, bytes)) return std::nullopt;
    result.logs[name] = bytes;
  }
  return result;
}

inline JobResult CleanRun(const Job& job) {
  const std::string folder = CleanRunFolder();
  const std::string stamp = CleanRunStamp(job);
  if (folder.empty() || stamp.empty()) return RunClean(job);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + CleanRunKey(job);
  const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return RunClean(job);
  }
  std::optional<JobResult> result = ReadKept(path, stamp);
  if (!result && ReadWholeFile(path + ".failed") == stamp) {
    // It failed for another cell: each runs its own, side by side, and sees the failure.
    close(lock);
    return RunClean(job);
  }
  if (!result) {
    const bool failed_before = ::testing::Test::HasFailure();
    result = RunClean(job);
    if (::testing::Test::HasFailure()) {
      if (!failed_before) std::ofstream(path + ".failed", std::ios::binary) << stamp;
    } else {
      const std::string temporary = path + ".new";
      std::ofstream(temporary, std::ios::binary) << KeptText(stamp, *result);
      std::filesystem::rename(temporary, path);
    }
  }
  close(lock);
  return *result;
}

// Clears the faults of every unit on the bus.
inline void ClearFaults(VirtualUnit& unit) {
  for (size_t i = 0; i < unit.simulator().UnitCount(); ++i) unit.simulator().SetFaults(i, {});
}

}  // namespace e2e
