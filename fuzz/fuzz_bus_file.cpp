// The bus file of the virtual unit (sim/BusFile): any text is either refused with the place
// and the reason, or read into a bus the virtual unit can be built from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/BusFile.h"
#include "sim/Unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Bus bus;
  std::string error;
  if (!sim::ParseBus(text, "fuzz.bus", bus, error)) {
    if (error.rfind("fuzz.bus", 0) != 0) __builtin_trap();
    return 0;
  }
  // A bus that was taken starts: the unit on the port and every remote unit.
  sim::Unit unit(bus.unit, true, 0);
  for (const sim::UnitConfig& remote : bus.remotes) sim::Unit(remote, false, 0);
  return 0;
}
