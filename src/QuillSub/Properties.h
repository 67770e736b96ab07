// Typed property values: the compact binary list of numbered, typed values that files in a
// unit carry beside their data.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

// Sets an unsigned integer property (type 3, 4 or 5 by size); 0 removes the property.
void SetUnsignedProperty(String& properties, int number, uint32_t value);
// The property read as a 32-bit integer; 0 when absent or of an unknown type.
int32_t GetIntegerProperty(const String& properties, int number);

}  // namespace firmcaster
