/*
 * Keeps the link settings and resets them after serial port, exchange and windows.
 */
#include "protocol/LinkState.h"

#include "protocol/PacketEngine.h"
#include "protocol/Window.h"
#include "serial/PortManagement.h"

LinkState RunLink;

void ResetLinkState() {
  ResetSerialLink();
  ResetPacketEngine();
  ResetWindows();
  RunLink = LinkState{};
}
