/*
 * Defines the run's one link state, starting from the struct's defaults.
 */
#include "serial/SerialLinkState.h"

namespace firmcaster {

SerialLinkState RunSerialLink;

}  // namespace firmcaster
