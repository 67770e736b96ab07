#include "app/CommandLine.h"

#include <cctype>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

const char* const kUsageLines[] = {
    "Usage: Firmcaster [options] [Filename] [[COM]<port>]",
    "",
    "-i           Interrogate unit and show information, do not update",
    "-x           Extract debug logs",
    "-y           Yes to prompts (continues without waiting for key)",
    "-v           Verify on",
    "-s           Silence extra information",
    "-w           Write always, even if its the correct version",
    "-l           Update boot loader if needed",
    "-f           only update the first unit directly connected to the serial",
    "             port (no remote updates). Does NOT use update files",
    "-d           Debug on",
    "-dd          Detailed Debug on (shows com data)",
    "-b           Set the initial baud rate",
    "-p<n>        Start with parity setting where n = 0 (none), 1 (even)",
    "-r           Set the baud rate for programming to one of the following:",
    "             115200, 128000, 230400, 460800, 921600",
    "-u<ID>       Unit ID",
    "-o           Overlapped writes to flash, uses sliding window programming",
    "             protocol if possible",
    "--help       Show this text (also -h, -? and /?)",
    "--version    Show the version and the build",
    "--list-ports",
    "             List the COM ports of this computer and whether they are free",
    "",
    "[filename]   Parameter file",
    "",
    "port         1, 2, 3, 4...",
    "",
    "default setting for auto-search are 19200 baud, no parity.",
};

// Empty text counts as all digits, so an empty argument takes the port path and not the file name
// path.
bool AllDigits(const String& text) {
  for (int i = 0; i < text.length(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// On POSIX an absolute path starts with '/', the Windows option prefix. An option group
// never holds a second '/', so "/I" stays an option and "/home/op/run.ini" is a file name.
bool IsAbsolutePosixPath(const String& text) {
  // The search starts behind the first slash, so only a second one makes the argument a path.
  // Where the separator is not '/', a leading slash stays an option sign.
  return platform::PathSeparator() == '/' && text.length() > 1 && text[0] == '/' &&
         std::string_view(text.c_str() + 1).find('/') != std::string_view::npos;
}

// Something must follow the prefix: COM alone is taken as a file name. What follows is not looked
// at here but left to PortArgument.
bool StartsWithCom(const String& text) {
  return text.length() > 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
         std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
         std::toupper(static_cast<unsigned char>(text[2])) == 'M';
}

// Takes the value of an option letter at position i of the argument: the rest of the
// argument, or the whole next argument when the letter ends this one.
String OptionValue(const String& argument, int i, int& index) {
  // In -b9600 the letter is at 1 and the value is 9600, from 2 on. For -b 9600 the index moves to
  // the next argument, and the loop in ParseCommandLine then skips it.
  if (i + 1 < argument.length()) return argument.Sub(i + 1, argument.length() - i - 1);
  if (index + 1 >= ArgumentCount()) Usage();
  ++index;
  return GetArgument(index);
}

// The options spelt out in full; each is a request of its own.
struct LongOption {
  const char* name;
  CommandLineRequest request;
};
const LongOption kLongOptions[] = {
    {"--help", CommandLineRequest::kHelp},
    {"--version", CommandLineRequest::kVersion},
    {"--list-ports", CommandLineRequest::kListPorts},
};

// Acts on one group of option letters; index may advance past a consumed value argument.
// A help letter ends the group with kHelp.
CommandLineRequest ParseOptionGroup(const String& argument, int& index) {
  for (int i = 1; i < argument.length(); ++i) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[i])));
    switch (letter) {
      case 'B': {
        String value = OptionValue(argument, i, index);
        RunSettings.InitialBaudRate = static_cast<int32_t>(ReadDecimal(value.c_str()));
        RunSettings.BaudRateGiven = true;
        if (RunSettings.ProgrammingBaudRate == 0) {
          RunSettings.ProgrammingBaudRate =
              RunSettings.InitialBaudRate > 115200 ? RunSettings.InitialBaudRate : 115200;
        }
        return CommandLineRequest::kRun;
      }
      case 'D':
        RunSettings.DebugOn = true;
        if (i + 1 < argument.length() && std::toupper(static_cast<unsigned char>(argument[i + 1])) == 'D') {
          RunSettings.DetailedDebug = true;
          ++i;
        }
        break;
      case 'F': RunSettings.FirstUnitOnly = true; break;
      case 'I': RunSettings.Interrogate = true; break;
      case 'L': RunSettings.UpdateBootLoader = true; break;
      case 'O': RunSettings.OverlappedWrites = true; break;
      case 'P': {
        String value = OptionValue(argument, i, index);
        if (value == String::Constant("0")) {
          RunSettings.EvenParity = false;
        } else if (value == String::Constant("1")) {
          RunSettings.EvenParity = true;
        } else {
          Usage();
        }
        return CommandLineRequest::kRun;
      }
      case 'R': {
        String value = OptionValue(argument, i, index);
        RunSettings.ProgrammingBaudRate = static_cast<int32_t>(ReadDecimal(value.c_str()));
        return CommandLineRequest::kRun;
      }
      case 'S': RunSettings.Silence = true; break;
      case 'U': {
        // An ID the bus cannot carry is refused: cut to 8 bits it would name another unit.
        const int32_t id = ParseNumberUpTo(OptionValue(argument, i, index).c_str(), kMaxUnitId);
        if (id < 0) Usage();
        RunSettings.UnitId = static_cast<uint8_t>(id);
        RunSettings.UnitIdGiven = true;
        return CommandLineRequest::kRun;
      }
      case 'V': RunSettings.VerifyOn = true; break;
      case 'W': RunSettings.WriteAlways = true; break;
      case 'X': RunSettings.ExtractLogs = true; break;
      case 'Y': RunSettings.YesToPrompts = true; break;
      case 'H':
      case '?': return CommandLineRequest::kHelp;
      default: Usage();
    }
  }
  return CommandLineRequest::kRun;
}

}  // namespace

void PrintUsage() {
  TextSink console = ConsoleSink();
  for (const char* line : kUsageLines) {
    WriteText(console, line);
    WriteText(console, "\r\n");
  }
}

void Usage() {
  PrintUsage();
  FatalError("Incorrect arguments");
}

namespace {

// A port argument: a number the port field holds, or the usage text.
int16_t PortArgument(const String& number) {
  // A negative result marks a number that is no valid port. It has to be caught before the cast,
  // which would turn an oversized number into a different port.
  const int32_t port = ParsePortNumber(number.c_str());
  if (port < 0) Usage();
  return static_cast<int16_t>(port);
}

}  // namespace

CommandLineRequest ParseCommandLine() {
  RunSettings.InitialBaudRate = 19200;
  RunSettings.EvenParity = false;
  if (ArgumentCount() > kMaxArguments) Usage();
  for (int index = 1; index < ArgumentCount(); ++index) {
    String argument = GetArgument(index);
    char first = argument.empty() ? '\0' : argument[0];
    const LongOption* spelt = nullptr;
    for (const LongOption& option : kLongOptions) {
      if (argument == String::Constant(option.name)) spelt = &option;
    }
    if (spelt != nullptr) return spelt->request;
    if ((first == '-' || first == '/' || first == '+') && !IsAbsolutePosixPath(argument)) {
      const CommandLineRequest request = ParseOptionGroup(argument, index);
      if (request != CommandLineRequest::kRun) return request;
    } else if (StartsWithCom(argument)) {
      RunSettings.PortNumber = PortArgument(argument.Sub(3, argument.length() - 3));
    } else if (AllDigits(argument)) {
      RunSettings.PortNumber = PortArgument(argument);
    } else {
      RunSettings.ParameterFileName = argument;
    }
  }
  return CommandLineRequest::kRun;
}

}  // namespace firmcaster
