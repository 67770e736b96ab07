// Firmcaster: brings the software in Tolvenor weighing units up to date over a serial line.
// The program runs once from top to bottom: initialise, banner, command line, run log,
// then find the unit and run one job (app/MainSequence, app/Jobs).
#include "app/MainSequence.h"

int main(int argc, char** argv) { return firmcaster::RunFirmcaster(argc, argv); }
