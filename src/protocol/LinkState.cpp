#include "protocol/LinkState.h"

#include "protocol/BlockCarrier.h"
#include "protocol/PacketEngine.h"
#include "protocol/Window.h"
#include "serial/PortManagement.h"

namespace firmcaster {

LinkState::LinkState() : carrier(&StopAndWaitCarrier()) {}

void LinkState::SetDuplexComms(bool on) {
  duplexComms = on;
  ChooseCarrier();
}

void LinkState::SetBufferedProtocol(bool on) {
  bufferedProtocol = on;
  ChooseCarrier();
}

void LinkState::ChooseCarrier() {
  if (duplexComms) {
    carrier = &WindowedCarrier();
  } else if (bufferedProtocol) {
    carrier = &BufferedCarrier();
  } else {
    carrier = &StopAndWaitCarrier();
  }
}

LinkState RunLink;

void ResetLinkState() {
  ResetSerialLink();
  ResetPacketEngine();
  ResetWindows();
  RunLink = LinkState{};
}

}  // namespace firmcaster
