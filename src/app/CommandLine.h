// The command line: options, the parameter file name and the COM port.
#pragma once

namespace firmcaster {

// What a command line asks for: a run, or a request answered at once, before any unit is
// looked for (the usage text, the version and build, the COM ports).
enum class CommandLineRequest { kRun, kHelp, kVersion, kListPorts };

// Fills RunSettings from the saved arguments (index 1 on). A malformed argument prints the
// usage text and ends the run with the fatal error "Incorrect arguments". --help (-h, -?,
// /?), --version and --list-ports end the reading and are returned; the rest of the line
// is then not looked at.
CommandLineRequest ParseCommandLine();

// The usage text on the console.
void PrintUsage();
// Prints the usage text to the console, then raises the fatal error "Incorrect arguments".
[[noreturn]] void Usage();

}  // namespace firmcaster
