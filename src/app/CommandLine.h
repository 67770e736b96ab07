// The command line: options, the parameter file name and the COM port.
#pragma once

// Fills RunSettings from the saved arguments (index 1 on). A malformed argument prints the
// usage text and ends the run with the fatal error "Incorrect arguments".
void ParseCommandLine();

// Prints the usage text to the console, then raises the fatal error "Incorrect arguments".
[[noreturn]] void Usage();
