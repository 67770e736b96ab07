#include "protocol/LinkState.h"

uint8_t BootAddress = 0;  // discovery sets it to 1 when it begins
bool DuplexComms = false;
bool BufferedProtocol = false;
bool LongFramesAllowed = false;
