#include "protocol/BlockCarrier.h"

#include "protocol/LinkState.h"

// The one place the link's duplex and buffered flags are read.
const BlockCarrier& LinkCarrier() {
  if (RunLink.DuplexComms) return WindowedCarrier();
  if (RunLink.BufferedProtocol) return BufferedCarrier();
  return StopAndWaitCarrier();
}
