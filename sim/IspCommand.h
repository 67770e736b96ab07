// The line, after the serial programming handshake of a blank chip, that gives it its boot
// loader: known only to the virtual unit and the stand-in boot tool (sim/boot-tool).
#pragma once

namespace sim {

constexpr const char* kIspBootLoaderCommand = "TOLVENOR-SIM PROGRAM BOOT LOADER";

}  // namespace sim
