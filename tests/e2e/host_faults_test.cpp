// A production host that misbehaves around the boot tool: a tool that hangs, ignores SIGTERM,
// leaves a worker holding the COM port, writes no file or leaves a FIFO or a link under its
// name; a stop at the worst moment; a TEMP folder the tool's argument cannot carry; a second
// run on the same port while the tool runs. Each run is judged by what it leaves: the exit
// code and message, the parameter file, no process of the tool's group, no temporary file,
// no lock file, and the unit, which a run without the fault then brings up to date.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Flash.h"
#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::Hex;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::StateItem;
using e2e::VirtualUnit;

std::vector<uint8_t> Record(uint32_t serial) {
  return sim::MakeManufacturingRecord(serial, 1234, {'h', 'o', 's', 't'});
}

// Whether the process is gone (or a zombie nobody has reaped yet: it holds nothing).
bool Gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The two boards that need the boot tool: a blank chip (COM<n> -l) and a pre-production
// board that takes its flash programmer from the tool (-g).
enum class Board { kBlank, kPreProduction };

sim::Bus BoardBus(Board board) {
  if (board == Board::kBlank) return e2e::ExampleBus("ta1-blank.bus");
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  text = std::regex_replace(text, std::regex("boot_release = 23"), "boot_release = 21");
  text = std::regex_replace(text, std::regex("boot_flags = 0x02"), "boot_flags = 0x82");
  return e2e::BusFromText(text);
}

uint32_t BoardSerial(Board board) { return board == Board::kBlank ? 100777 : 100605; }

class HostFaults : public ::testing::Test {
 protected:
  HostFaults() {
    box.SetEnv("TOLVENORSAMPLEDATA", "1");
    box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
    box.SetEnv("TEMP", box.path("tmp"));
    box.SetEnv("TMPDIR", box.path("systmp"));
    box.SetEnv("LOADSMITH_STANDIN_PIDS", box.path("pids"));
    for (const char* folder : {"locks", "tmp", "systmp"}) {
      std::filesystem::create_directories(box.path(folder));
    }
  }
  ~HostFaults() override {
    for (long pid : Pids()) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // The station's parameter file for the board, with the extra keys ("" leaves one out).
  std::string Station(Board board, std::map<std::string, std::string> extra = {},
                      const std::string& name = "station.ini") {
    const uint32_t serial = BoardSerial(board);
    std::map<std::string, std::string> all = {
        {"Firmforge", "1"},
        {"Program", "1"},
        {"BasicProductCode", "51"},
        {"SerialNo", std::to_string(serial)},
        {"ManufacturingFields", Hex(Record(serial))},
        {"LoadsmithEXE", LOADSMITH_STANDIN_BIN},
    };
    for (const auto& [key, value] : extra) all[key] = value;
    e2e::WriteParameterFile(box.path(name), all);
    stationText[box.path(name)] = ReadWholeFile(box.path(name));
    return box.path(name);
  }

  // What the program stored under Message; the rest of the file must be as the station
  // wrote it.
  std::string StoredMessage(const std::string& ini) {
    std::istringstream lines(ReadWholeFile(ini));
    std::string message;
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Message=", 0) == 0) {
        message = line.substr(8);
        if (!message.empty() && message.back() == '\r') message.pop_back();
      } else {
        rest += line + "\n";
      }
    }
    EXPECT_EQ(rest, stationText[ini]);
    return message;
  }

  std::vector<long> Pids() const {
    std::ifstream in(box.path("pids"));
    std::vector<long> pids;
    for (long pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // Waits until the tool (and its workers) have written their process IDs.
  bool WaitForPids(size_t count) const {
    return e2e::WaitUntil([&] { return Pids().size() >= count; }, 20000, 20);
  }

  // Nothing of the run is left on the host: no process of the tool's group, no temporary
  // file in TEMP or the system's folder, no lock file.
  void ExpectHostClean() {
    for (long pid : Pids()) EXPECT_TRUE(Gone(pid)) << "process " << pid << " left running";
    for (const char* folder : {"tmp", "systmp", "locks"}) {
      for (const auto& e : std::filesystem::directory_iterator(box.path(folder))) {
        ADD_FAILURE() << "left behind: " << e.path();
      }
    }
  }

  // A run without the fault completes the job the faulty run left.
  void ExpectCompletingRun(VirtualUnit& unit, Board board) {
    box.UnsetEnv("LOADSMITH_STANDIN_MODE");
    box.UnsetEnv("LOADSMITH_STANDIN_EXIT");
    const std::string ini = Station(board);
    const RunResult r = box.Run({ini, "COM1"}, "", 110000);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete\r\n")) << r.out;
    EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
    EXPECT_EQ(StateItem(unit, "boot_release"), "23");
    EXPECT_EQ(StateItem(unit, "manufacturing main"), Hex(Record(BoardSerial(board))));
    EXPECT_EQ(StoredMessage(ini), "");
    ExpectHostClean();
  }

  Sandbox box;
  std::map<std::string, std::string> stationText;
};

// The tool misbehaving, with or without a stop while it runs. A stop ends the tool's whole
// group (SIGTERM, 2 s, SIGKILL) and prints "-- stopped" within about 3 s whatever the tool
// does; a worker left holding the port is ended, so the port opens again at once.
struct ToolFault {
  const char* name;
  Board board;
  const char* mode;      // LOADSMITH_STANDIN_MODE
  size_t processes;      // the tool and its workers, running when the stop comes
  int signal;            // 0: no stop
  int exitCode;
  std::string console;   // on the console
  std::string message;   // stored under Message ("" none; "<file>" stands for the name)
};

const ToolFault kToolFaults[] = {
    {"hangs, SIGTERM", Board::kBlank, "hang", 1, SIGTERM, 1, "\r\n-- stopped\r\n", ""},
    {"ignores SIGTERM, Ctrl-C", Board::kBlank, "ignore-term", 1, SIGINT, 1, "-- stopped", ""},
    {"wrapper holding the port, SIGHUP", Board::kBlank, "worker", 2, SIGHUP, 1, "-- stopped",
     ""},
    {"wrapper, SIGUSR1", Board::kBlank, "worker", 2, SIGUSR1, 1, "-- stopped", ""},
    {"exits 0, its worker holds the port", Board::kBlank, "worker-exit", 0, 0, 0,
     "Success: all operations are complete\r\n", ""},
    {"hangs on -g, SIGTERM", Board::kPreProduction, "hang", 1, SIGTERM, 1, "-- stopped", ""},
    {"ignores SIGTERM on -g, SIGALRM", Board::kPreProduction, "ignore-term", 1, SIGALRM, 1,
     "-- stopped", ""},
    {"exits 0 without its file", Board::kPreProduction, "no-file", 0, 0, 2,
     "Fatal Error: Loadsmith wrote no flash programmer: ",
     "Loadsmith wrote no flash programmer: <file>"},
    {"leaves a FIFO", Board::kPreProduction, "leave-fifo", 0, 0, 2,
     "Fatal Error: Cannot read the flash programmer from Loadsmith: ",
     "Cannot read the flash programmer from Loadsmith: <file>: not a plain file"},
    {"leaves a link", Board::kPreProduction, "leave-link", 0, 0, 2,
     "Fatal Error: Cannot read the flash programmer from Loadsmith: ",
     "Cannot read the flash programmer from Loadsmith: <file>: "},
};

void PrintTo(const ToolFault& fault, std::ostream* out) { *out << fault.name; }

class ToolFaults : public HostFaults, public ::testing::WithParamInterface<ToolFault> {};

TEST_P(ToolFaults, LeaveNothingBehind) {
  const ToolFault& c = GetParam();
  const std::string link = box.path("elsewhere");
  std::ofstream(link) << "NOT A PROGRAMMER";
  std::filesystem::remove(box.path("pids"));
  VirtualUnit unit(box, BoardBus(c.board));
  START_UNIT(unit);
  box.SetEnv("LOADSMITH_STANDIN_MODE", c.mode);
  box.SetEnv("LOADSMITH_STANDIN_LINK", link);
  const std::string ini = Station(c.board);
  e2e::Process run = box.Start({ini, "COM1", "-d"});
  run.CloseInput();
  auto stopped = std::chrono::steady_clock::now();
  if (c.signal != 0) {
    ASSERT_TRUE(WaitForPids(c.processes)) << run.Output();
    // The lock file stays while the tool has the port.
    EXPECT_TRUE(std::filesystem::exists(box.path("locks/lockTolvenorCommPort1")));
    stopped = std::chrono::steady_clock::now();
    run.Signal(c.signal);
  }
  const RunResult r = run.Wait(110000);
  if (c.signal != 0) {
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(3500));
  }
  EXPECT_EQ(r.exit_code, c.exitCode) << r.out;
  EXPECT_TRUE(Contains(r.out, c.console)) << r.out;
  const std::string stored = StoredMessage(ini);
  if (c.message.empty()) {
    EXPECT_EQ(stored, "");
  } else {
    std::smatch file;
    ASSERT_TRUE(std::regex_search(r.out, file, std::regex(box.path("tmp") +
                                                          "/Firmcatser[0-9A-F]{8}-[0-9]+\\.tmp")))
        << r.out;
    const std::string expected = std::regex_replace(c.message, std::regex("<file>"), file.str());
    EXPECT_EQ(stored.substr(0, expected.size()), expected);
  }
  EXPECT_EQ(ReadWholeFile(link), "NOT A PROGRAMMER");
  ExpectHostClean();
  if (c.exitCode != 0) {
    if (c.board == Board::kBlank) {
      EXPECT_EQ(StateItem(unit, "mode"), "blank");
    }
    ExpectCompletingRun(unit, c.board);
  } else {
    EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
  }
}

INSTANTIATE_TEST_SUITE_P(BootTool, ToolFaults, ::testing::ValuesIn(kToolFaults),
                         [](const ::testing::TestParamInfo<ToolFault>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// The tool cannot be run: the temporary file it would have written is gone all the same.
// "Cannot find Loadsmith in" names the installation folder with "/bin" after it.
TEST_F(HostFaults, ToolThatCannotRunLeavesNoTemporaryFile) {
  VirtualUnit unit(box, BoardBus(Board::kPreProduction));
  START_UNIT(unit);
  const std::string notExecutable = box.path("Loadsmith");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  const std::string tooLong = "/" + std::string(300, 'x') + "/Loadsmith";
  const struct {
    std::string tool;
    std::string install;  // TOLVENORPATH
    std::string message;
  } cases[] = {
      {box.path("no/Loadsmith"), "", "FAILURE - cannot run Loadsmith: " + box.path("no/Loadsmith")},
      {notExecutable, "", "FAILURE - cannot run Loadsmith: " + notExecutable},
      {tooLong, "", "FAILURE - cannot run Loadsmith: " + tooLong},
      {"", box.path("install") + "/", "Cannot find Loadsmith in " + box.path("install") + "//bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.install.empty()) {
      box.UnsetEnv("TOLVENORPATH");
    } else {
      box.SetEnv("TOLVENORPATH", c.install);
    }
    const std::string ini = Station(Board::kPreProduction, {{"LoadsmithEXE", c.tool}});
    const RunResult r = box.Run({ini, "COM1"}, "", 110000);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: " + c.message + "\r\n")) << r.out;
    EXPECT_EQ(StoredMessage(ini), c.message);
    ExpectHostClean();
  }
  box.UnsetEnv("TOLVENORPATH");
  ExpectCompletingRun(unit, Board::kPreProduction);
}

// A TEMP whose name holds ';' or ',' would have the tool write where the argument is cut
// (here over the file "t"): the programmer goes through the system's temporary folder.
TEST_F(HostFaults, TemporaryFolderWithASeparatorIsNotUsed) {
  for (const char* temp : {"t;x", "t,x=1"}) {
    SCOPED_TRACE(temp);
    std::ofstream(box.path("t")) << "KEEP";
    std::filesystem::create_directories(box.path(temp));
    box.SetEnv("TEMP", box.path(temp));
    std::filesystem::remove(box.path("pids"));
    VirtualUnit unit(box, BoardBus(Board::kPreProduction));
    START_UNIT(unit);
    ExpectCompletingRun(unit, Board::kPreProduction);
    EXPECT_EQ(ReadWholeFile(box.path("t")), "KEEP");
    EXPECT_TRUE(std::filesystem::is_empty(box.path(temp)));
  }
}

// While the tool programs the blank chip the port itself is free, but the run keeps the
// port's lock file: a second run on the port finds it taken and leaves the unit alone.
TEST_F(HostFaults, ASecondRunWaitsWhileTheBootToolHasThePort) {
  VirtualUnit unit(box, BoardBus(Board::kBlank));
  START_UNIT(unit);
  box.SetEnv("LOADSMITH_STANDIN_MODE", "hang");
  e2e::Process first = box.Start({Station(Board::kBlank), "COM1"});
  first.CloseInput();
  ASSERT_TRUE(WaitForPids(1)) << first.Output();
  box.UnsetEnv("LOADSMITH_STANDIN_MODE");

  const std::string second = Station(Board::kBlank, {}, "second.ini");
  const RunResult r = box.Run({second, "COM1"}, "", 60000);
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "COM1 is being used by another application")) << r.out;
  EXPECT_EQ(StateItem(unit, "mode"), "blank");
  EXPECT_TRUE(std::filesystem::exists(box.path("locks/lockTolvenorCommPort1")));

  first.Signal(SIGTERM);
  const RunResult stopped = first.Wait(10000);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
  EXPECT_TRUE(Contains(stopped.out, "-- stopped")) << stopped.out;
  ExpectHostClean();
  ExpectCompletingRun(unit, Board::kBlank);
}

}  // namespace
