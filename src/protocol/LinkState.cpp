#include "protocol/LinkState.h"

#include "protocol/LineSpeed.h"
#include "protocol/PacketEngine.h"
#include "protocol/Window.h"
#include "serial/PortManagement.h"

uint8_t BootAddress = 0;  // discovery sets it to 1 when it begins
bool DuplexComms = false;
bool BufferedProtocol = false;
bool LongFramesAllowed = false;
bool ProxyMode = false;
uint8_t ProxyAddress = 0;
uint8_t ProxyPort = 0;

void ResetLinkState() {
  ResetSerialLink();
  ResetPacketEngine();
  ResetWindows();
  ResetSavedConnectionBaudRate();
  BootAddress = 0;
  DuplexComms = false;
  BufferedProtocol = false;
  LongFramesAllowed = false;
  ProxyMode = false;
  ProxyAddress = 0;
  ProxyPort = 0;
}
