// Firmcaster: brings the software in Tolvenor weighing units up to date over a serial line.
// The program runs once from top to bottom: initialise, banner, command line, run log,
// then find the unit and run one job (shell/main/MainSequence).
#include "shell/main/MainSequence.h"

int main(int argc, char** argv) { return RunFirmcaster(argc, argv); }
