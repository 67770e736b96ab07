#include "protocol/BlockCarrier.h"

#include "protocol/LinkState.h"

const BlockCarrier& LinkCarrier() { return RunLink.Carrier(); }
