#include "app/Requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "serial/PortManagement.h"

namespace firmcaster {

namespace {

const char* CompilerText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#elif defined(_MSC_VER)
  return "msvc";
#else
  return "unknown compiler";
#endif
}

const char* SystemText() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__linux__)
  return "Linux";
#else
  return "POSIX";
#endif
}

// __DATE__ ("Jan  4 2027") as 2027-01-04.
std::string BuildDate() {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  const char* found = std::strstr(kMonths, std::string(date, 3).c_str());
  const int month = found == nullptr ? 0 : static_cast<int>(found - kMonths) / 3 + 1;
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  char text[32];
  std::snprintf(text, sizeof text, "%.4s-%02d-%02d", date + 7, month % 100, day % 100);
  return text;
}

const char* StateText(ComPortState state) {
  switch (state) {
    case ComPortState::kFree: return "free";
    case ComPortState::kInUse: return "in use by another program";
    case ComPortState::kNotAccessible: return "not accessible";
  }
  return "";
}

}  // namespace

std::string BuildText() {
  return std::string("Build: ") + CompilerText() + ", " + BuildDate() + ", " + SystemText();
}

void PrintBuild() {
  TextSink console = ConsoleSink();
  WriteText(console, BuildText().c_str());
  WriteText(console, "\r\n");
}

void PrintComPorts() {
  TextSink console = ConsoleSink();
  const std::vector<ComPortListing> ports = ListComPorts();
  if (ports.empty()) {
    WriteText(console, "No COM port on this computer\r\n");
    return;
  }
  // Columns: the port name, the device, the state.
  size_t nameWidth = 0;
  size_t deviceWidth = 0;
  for (const ComPortListing& port : ports) {
    nameWidth = std::max(nameWidth, 3 + std::to_string(port.number).size());
    deviceWidth = std::max(deviceWidth, port.device.size());
  }
  for (const ComPortListing& port : ports) {
    std::string line = "COM" + std::to_string(port.number);
    line.resize(nameWidth + 2, ' ');
    line += port.device;
    line.resize(nameWidth + 2 + deviceWidth + 2, ' ');
    line += StateText(port.state);
    if (!port.reason.empty()) line += ": " + port.reason;
    WriteText(console, line.c_str());
    WriteText(console, "\r\n");
  }
}

}  // namespace firmcaster
