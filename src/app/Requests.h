// The requests a command line can make that are answered at once, before the run log is
// opened or any unit is looked for: the build (--version) and the COM ports (--list-ports).
// The usage text (--help) is the command line's own (app/CommandLine).
#pragma once

#include <string>

namespace firmcaster {

// "Build: " + the compiler, the date of the build and the system it is for, on the console
// (the banner line above it is the version).
void PrintBuild();
// The build line's text: "Build: gcc 13.2.0, 2027-01-04, Linux".
std::string BuildText();

// The COM ports of this computer, one line each: the port, what it maps to and whether it
// is free, in use by another program or not accessible (with why and what would help).
void PrintComPorts();

}  // namespace firmcaster
