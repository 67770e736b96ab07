/*
 * Defines the run's serial link state, built with its start values.
 */
#include "serial/SerialLinkState.h"

SerialLinkState RunSerialLink;
