/*
 * Defines the run's one port record and its return to closed.
 */
#include "serial/PortRecord.h"

#include <cstring>

namespace firmcaster {

PortRecord RunPort;

void PortRecord::Reset() {
  handle.reset();
  timeoutMs = 0;
  portNumber = 0;
  std::memset(transmitRing, 0, sizeof transmitRing);
  tailPos = 0;
  headPos = 0;
  // Zeroing bytes would leave writeId 0; a finished slot needs -1.
  for (PendingWrite& slot : slots) slot = PendingWrite{};
  oldestSlot = 0;
  nextSlot = 0;
}

}  // namespace firmcaster
