// The boot tool, Loadsmith: a separate program installed beside this one that programs the
// boot loader of a blank chip and writes flash programmers for boards that carry test
// software. It is only run, never linked: found by its path, started as a child process with
// an argument vector (never through a shell) and waited for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/UnitRecord.h"

namespace firmcaster {

// The installation folder when neither TOLVENORPATH nor "TolvenorHomeDir" names one.
extern const char* const kDefaultInstallationFolder;
// The most arguments the tool is given, its own path included, and the longest path it is
// started by (one character less).
constexpr size_t kMaxBootToolArguments = 20;
constexpr size_t kMaxBootToolPathLength = 256;
// The programmer buffer: a file that fills it is too large to be a programmer.
constexpr int32_t kBootToolProgrammerBufferSize = 1000001;

// "LoadsmithEXE" of the parameter file when it names one (not tested for existence);
// otherwise <folder>\bin\Loadsmith.exe (on Linux <folder>/bin/Loadsmith, or Loadsmith.exe
// there when only that exists), the folder being TOLVENORPATH, else "TolvenorHomeDir",
// else kDefaultInstallationFolder. A tool that is not there ends the run.
std::string FindBootTool();

// The command line as the debug output shows it: the quoted path, the arguments (one that
// holds a blank in double quotes), then -dd or -d, -y and -s as the run settings ask.
std::string BootToolCommandLine(const std::string& path, const std::vector<std::string>& arguments);
// The argument vector the tool is started with: the path, the arguments and the same
// options as BootToolCommandLine, at most kMaxBootToolArguments.
std::vector<std::string> BootToolArguments(const std::string& path,
                                           const std::vector<std::string>& arguments);

// Runs the tool and returns when it ended with exit code 0. A tool that cannot be started
// ends the run ("FAILURE - cannot run Loadsmith: "); any other exit code n is reported
// ("Loadsmith returned an error: n"), the closing prompt follows and the program ends with
// exit code n.
void RunBootTool(const std::string& path, const std::vector<std::string>& arguments);

// The file the tool writes a programmer into: in TEMP (the system's temporary folder when
// TEMP is unset or empty, or holds ';' or ',', which the tool's -g argument is split at;
// a run whose system folder holds one too ends), named after the tick count and this process's ID, so two
// stations started in the same millisecond never share one.
std::string BootToolTemporaryName();

// Asks the tool for a flash programmer for this unit (-g) and reads it into buffer (at most
// maxBytes); the temporary file is deleted afterwards, and on every other way out of the
// run (the tool failing, a stop, a fatal error). The number of bytes read. A file that could
// not be read, is not a plain file (a FIFO or a link left under the name is neither opened
// nor followed), is empty or fills the whole buffer ends the run: such a programmer is
// never downloaded.
int32_t FetchProgrammerFromBootTool(const Unit& unit, uint8_t* buffer, int32_t maxBytes);

// The process-wide programmer buffer that FetchProgrammerFromBootTool fills for a
// pre-production board (kBootToolProgrammerBufferSize bytes).
uint8_t* BootToolProgrammerBuffer();

// A blank chip on the port: the port is closed (its lock file kept, so another run of this
// program finds the port taken), the tool programs its boot loader ("COM<port> -l -s"), and
// the port is opened again.
void ProgramBlankChip();

}  // namespace firmcaster
