// A stand-in for the boot tool Loadsmith, for tests and demonstrations against the virtual
// unit. It knows the two command lines Firmcaster gives the tool:
//
//   Loadsmith "-gFILE;mcu=M,bootversion=V,bootflags=HH,unitflags=HH,cardnumber=HHHH,buffersize=N" [-d|-dd] -y [-s]
//       writes a flash programmer image container for that unit into FILE: records of at most
//       128 bytes (and the unit's buffer size) in the RAM of MCU type M, starting at its base;
//       the data are the text "LOADSMITH TESTER PROGRAMMER" repeated, so that a test can tell
//       this programmer in the unit's RAM from a catalogue programmer.
//   Loadsmith COMn -l [-s] [-d|-dd] -y
//       opens COMn the way Firmcaster does (TOLVENORDEVDIR on Linux), makes the serial
//       programming handshake with the blank LPC chip on it at 115200 baud and gives it its
//       boot loader with the line only the virtual unit knows (sim/IspCommand.h).
//
// Environment: LOADSMITH_STANDIN_EXIT=n ends the tool at once with exit code n (after the
// log line); LOADSMITH_STANDIN_LOG=FILE appends one line per run: the arguments after the
// program's name, each followed by a tab; LOADSMITH_STANDIN_PIDS=FILE appends the process ID
// of the tool and of every worker it starts, one a line.
//
// LOADSMITH_STANDIN_MODE makes the tool misbehave the way a host's tool can:
//   hang         never ends (SIGTERM ends it)
//   ignore-term  never ends and ignores SIGTERM
//   worker       starts a worker that holds the COM port of the command line and ignores
//                SIGTERM, then waits for ever (a wrapper)
//   worker-exit  a worker does the job and then keeps holding the port, ignoring SIGTERM;
//                the tool itself ends with the job's exit code once the job is done
//   no-file      ends with exit code 0 without writing the programmer file
//   leave-fifo   replaces the programmer file by a FIFO and ends with exit code 0
//   leave-link   replaces it by a symbolic link to LOADSMITH_STANDIN_LINK, exit code 0
// The Windows build knows hang, worker (its worker is a second copy of the tool, in the mode
// held-port; both ignore Ctrl-C) and no-file; there, while a copy waits, it appends its process ID every 100 ms
// to the file LOADSMITH_STANDIN_HEARTBEAT names, so that a test under Wine can see that no
// copy is left once the file stops growing.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IspCommand.h"
#include "McuLayout.h"
#include "platform/Platform.h"
#include "platform/SerialDevice.h"

using namespace firmcaster;

namespace {

constexpr int kUsage = 10;
constexpr int kFileFailed = 11;
constexpr int kPortFailed = 12;
constexpr int kNoChip = 13;

void Log(int argc, char** argv) {
  const std::string path = platform::GetEnv("LOADSMITH_STANDIN_LOG");
  if (path.empty()) return;
  std::FILE* log = std::fopen(path.c_str(), "ab");
  if (log == nullptr) return;
  for (int i = 1; i < argc; ++i) std::fprintf(log, "%s\t", argv[i]);
  std::fputs("\n", log);
  std::fclose(log);
}

void LogPid() {
  const std::string path = platform::GetEnv("LOADSMITH_STANDIN_PIDS");
  if (path.empty()) return;
  std::FILE* log = std::fopen(path.c_str(), "ab");
  if (log == nullptr) return;
  std::fprintf(log, "%lu\n", platform::ProcessId());
  std::fclose(log);
}

// The value of name= in the unit description, or -1.
long Field(const std::string& description, const char* name, int base) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = description.find(key, at)) != std::string::npos) {
    if (at == 0 || description[at - 1] == ',' || description[at - 1] == ';') {
      return std::strtol(description.c_str() + at + key.size(), nullptr, base);
    }
    at += key.size();
  }
  return -1;
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

int WriteProgrammer(const std::string& request) {
  const size_t semicolon = request.find(';');
  if (semicolon == std::string::npos) return kUsage;
  const std::string file = request.substr(2, semicolon - 2);
  const std::string description = request.substr(semicolon + 1);
  const long mcu = Field(description, "mcu", 10);
  const sim::McuLayout* layout = mcu > 0 ? sim::FindMcuLayout(static_cast<uint8_t>(mcu)) : nullptr;
  if (layout == nullptr) {
    std::fprintf(stderr, "Loadsmith: no programmer for mcu=%ld\n", mcu);
    return kUsage;
  }
  long recordSize = Field(description, "buffersize", 10);
  if (recordSize <= 0 || recordSize > 128) recordSize = 128;

  static const char kText[] = "LOADSMITH TESTER PROGRAMMER ";
  constexpr uint32_t kTotal = 1024;
  std::vector<uint8_t> image;
  Put32(image, layout->ramBase);
  Put32(image, kTotal);
  for (uint32_t offset = 0; offset < kTotal; offset += static_cast<uint32_t>(recordSize)) {
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(recordSize), kTotal - offset);
    Put32(image, layout->ramBase + offset);
    image.push_back(static_cast<uint8_t>(length >> 8));
    image.push_back(static_cast<uint8_t>(length));
    for (uint32_t i = 0; i < length; ++i) {
      image.push_back(static_cast<uint8_t>(kText[(offset + i) % (sizeof kText - 1)]));
    }
  }
  Put32(image, 0xFFFFFFFF);

  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "Loadsmith: cannot write %s\n", file.c_str());
    return kFileFailed;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  return std::fclose(out) == 0 && written ? 0 : kFileFailed;
}

bool Send(platform::SerialDevice& port, const std::string& text) {
  int id = 0;
  uint32_t written = 0;
  const auto data = reinterpret_cast<const uint8_t*>(text.data());
  const auto started = port.StartWrite(data, static_cast<uint32_t>(text.size()), &id, &written);
  if (started == platform::SerialDevice::WriteStart::kFailed) return false;
  if (started == platform::SerialDevice::WriteStart::kPending) {
    const auto waited = port.WaitWrite(id, 2000, &written);
    port.FinishWrite(id);
    if (waited != platform::SerialDevice::WriteWait::kEnded) return false;
  }
  return written == text.size();
}

// Waits up to a second for the text to arrive.
bool Expect(platform::SerialDevice& port, const std::string& text) {
  std::string heard;
  for (int wait = 0; wait < 100; ++wait) {
    port.WaitForInput(10);
    uint8_t buffer[256];
    const long got = port.Read(buffer, sizeof buffer);
    if (got < 0) return false;
    heard.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
    if (heard.find(text) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<platform::SerialDevice> OpenPort(int portNumber) {
  platform::SerialSettings settings;
  settings.baud_rate = 115200;
  settings.stop_bits = 2;
  platform::SerialOpenError error;
  std::unique_ptr<platform::SerialDevice> port =
      platform::OpenSerialPort(portNumber, settings, &error);
  if (!port) {
    std::fprintf(stderr, "Loadsmith: cannot open COM%d: %s\n", portNumber, error.text.c_str());
  }
  return port;
}

// Programs the blank chip on the open port: 0 or the tool's exit code.
int ProgramBootLoader(int portNumber, platform::SerialDevice* port) {
  if (port == nullptr) {
    return kPortFailed;
  }
  const std::string synchronized = "Synchronized\r\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!Send(*port, "?") || !Expect(*port, synchronized)) continue;
    if (!Send(*port, synchronized) || !Expect(*port, "OK\r\n")) continue;
    if (Send(*port, std::string(sim::kIspBootLoaderCommand) + "\r\n") && Expect(*port, "OK\r\n")) {
      return 0;
    }
  }
  std::fprintf(stderr, "Loadsmith: no blank chip answers on COM%d\n", portNumber);
  return kNoChip;
}

// The COM port of the command line, or 0.
int PortOf(int argc, char** argv) {
  if (argc < 2) return 0;
  const std::string first = argv[1];
  if (first.size() > 3 && (first.rfind("COM", 0) == 0 || first.rfind("com", 0) == 0)) {
    return std::atoi(first.c_str() + 3);
  }
  return 0;
}

int Job(int argc, char** argv, platform::SerialDevice* port) {
  if (argc < 2) return kUsage;
  const std::string first = argv[1];
  if (first.rfind("-g", 0) == 0) return WriteProgrammer(first);
  if (PortOf(argc, argv) > 0) {
    bool program = false;
    for (int i = 2; i < argc; ++i) program |= std::strcmp(argv[i], "-l") == 0;
    if (program) return ProgramBootLoader(PortOf(argc, argv), port);
  }
  std::fprintf(stderr, "Loadsmith: unknown command line\n");
  return kUsage;
}

#ifndef _WIN32
[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

// A worker process that holds the port (and ignores SIGTERM); with doJob it does the job
// first and reports its exit code through the pipe.
void StartWorker(int argc, char** argv, bool doJob, int report) {
  if (fork() != 0) return;
  signal(SIGTERM, SIG_IGN);
  LogPid();
  const int portNumber = PortOf(argc, argv);
  std::unique_ptr<platform::SerialDevice> port = portNumber > 0 ? OpenPort(portNumber) : nullptr;
  if (doJob) {
    const unsigned char code = static_cast<unsigned char>(Job(argc, argv, port.get()));
    if (write(report, &code, 1) != 1) _exit(kUsage);
  }
  WaitForEver();
}

// The misbehaviour LOADSMITH_STANDIN_MODE asks for, when it ends the tool: its exit code.
bool Misbehave(const std::string& mode, int argc, char** argv, int* exitCode) {
  if (mode == "hang") WaitForEver();
  if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    WaitForEver();
  }
  if (mode == "worker") {
    StartWorker(argc, argv, false, -1);
    WaitForEver();
  }
  if (mode == "worker-exit") {
    int report[2];
    if (pipe(report) != 0) {
      *exitCode = kUsage;
      return true;
    }
    StartWorker(argc, argv, true, report[1]);
    unsigned char code = kUsage;
    *exitCode = read(report[0], &code, 1) == 1 ? code : kUsage;
    return true;
  }
  if (mode == "no-file") {
    *exitCode = 0;
    return true;
  }
  if ((mode == "leave-fifo" || mode == "leave-link") && argc > 1 &&
      std::strncmp(argv[1], "-g", 2) == 0) {
    const std::string request = argv[1];
    const std::string file = request.substr(2, request.find(';') - 2);
    unlink(file.c_str());
    const bool made = mode == "leave-fifo"
                          ? mkfifo(file.c_str(), 0600) == 0
                          : symlink(platform::GetEnv("LOADSMITH_STANDIN_LINK").c_str(), file.c_str()) == 0;
    *exitCode = made ? 0 : kFileFailed;
    return true;
  }
  return false;
}
#else
// Waits for ever, appending its process ID to the heartbeat file every 100 ms: under Wine
// the host's process table does not show plainly which Windows processes are left, the
// file stopping to grow does.
[[noreturn]] void WaitForEver() {
  const std::string heartbeat = platform::GetEnv("LOADSMITH_STANDIN_HEARTBEAT");
  for (;;) {
    if (!heartbeat.empty()) {
      if (std::FILE* file = std::fopen(heartbeat.c_str(), "ab")) {
        std::fprintf(file, "%lu\n", platform::ProcessId());
        std::fclose(file);
      }
    }
    Sleep(100);
  }
}

// A second copy of the tool (a wrapper's worker) that holds the COM port of the command line
// and waits for ever; it is not waited for.
bool StartWorker() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return false;
  // The worker logs only its process ID, as the POSIX worker does.
  SetEnvironmentVariableA("LOADSMITH_STANDIN_MODE", "held-port");
  SetEnvironmentVariableA("LOADSMITH_STANDIN_LOG", nullptr);
  // The tool's own command line starts with its name: the worker gets only the arguments.
  const char* arguments = GetCommandLineA();
  if (*arguments == '"') {
    arguments = std::strchr(arguments + 1, '"');
    arguments = arguments != nullptr ? arguments + 1 : "";
  } else {
    while (*arguments != '\0' && *arguments != ' ' && *arguments != '\t') ++arguments;
  }
  std::string line = "\"";
  line.append(self, length).append("\"").append(arguments);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// hang, and a wrapper whose worker holds the port. The wrapper and its worker ignore Ctrl-C
// (which the console hands to every process on it), as the POSIX worker ignores SIGTERM:
// only the program ending them can.
bool Misbehave(const std::string& mode, int argc, char** argv, int* exitCode) {
  if (mode == "hang") WaitForEver();
  if (mode == "worker" || mode == "held-port") SetConsoleCtrlHandler(nullptr, TRUE);
  if (mode == "worker") {
    if (!StartWorker()) {
      *exitCode = kUsage;
      return true;
    }
    WaitForEver();
  }
  if (mode == "held-port") {
    const int portNumber = PortOf(argc, argv);
    std::unique_ptr<platform::SerialDevice> port = portNumber > 0 ? OpenPort(portNumber) : nullptr;
    WaitForEver();
  }
  *exitCode = 0;
  return mode == "no-file";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Log(argc, argv);
  LogPid();
  const std::string exitCode = platform::GetEnv("LOADSMITH_STANDIN_EXIT");
  if (!exitCode.empty()) return std::atoi(exitCode.c_str());
  int misbehaved = 0;
  if (Misbehave(platform::GetEnv("LOADSMITH_STANDIN_MODE"), argc, argv, &misbehaved)) {
    return misbehaved;
  }
  const int portNumber = PortOf(argc, argv);
  std::unique_ptr<platform::SerialDevice> port = portNumber > 0 ? OpenPort(portNumber) : nullptr;
  return Job(argc, argv, port.get());
}
