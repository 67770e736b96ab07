#include "protocol/BlockCarrier.h"

#include "protocol/LinkState.h"

namespace firmcaster {

const BlockCarrier& LinkCarrier() { return RunLink.Carrier(); }

}  // namespace firmcaster
