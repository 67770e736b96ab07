// The far end of an in-memory COM port played by the virtual unit (sim::Unit): the unit on
// the port and the remote units on its bus, built from their sim::UnitConfig when the test
// starts talking (and again whenever the test has changed a config since). Every write is
// one frame: its CRC is checked, the unit the packet is addressed to acts on it at the
// virtual clock's time, and its reply goes back framed as the unit's config says (length
// header, injected faults). The unit hears only at the line settings it listens at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/BusFile.h"
#include "sim/Unit.h"
#include "protocol/testing/FrameTesting.h"
#include "serial/testing/FakeSerialDevice.h"

namespace firmcaster {

namespace units_testing {

using frame_testing::Bytes;

// The unit the tests talk to unless they say otherwise: a TA1 transmitter (card 648, LPC4078)
// with software 6.11r04 at address 5, boot loader v3 r23, that restarts and enters its boot
// loader at once.
sim::UnitConfig TestUnitConfig(uint8_t id = 5);

// What reached the far end: the bytes of one write and the line they went out on.
struct Heard {
  Bytes bytes;
  int32_t rate = 0;
  bool parity = false;
  bool IsPing() const { return bytes.size() == 4 && bytes[1] == 0x41; }
  bool IsRpc(uint8_t command) const {
    return bytes.size() >= 6 && bytes[1] == 0x45 && bytes[3] == command;
  }
};

class VirtualUnits {
 public:
  sim::UnitConfig unit = TestUnitConfig();  // the unit on the port
  std::vector<sim::UnitConfig> remotes;      // the units on its own bus
  bool answering = true;        // false: nothing on the line answers (the bytes are heard)
  bool strictFrames = true;     // a write that is not one whole frame fails the test
  std::vector<Heard> heard;     // every write, with the line it went out on
  std::vector<Bytes> requests;  // every request packet (no header, no CRC), in order
  std::vector<Bytes> handled;   // the request packets that reached the units
  // Sees each request packet first; true when it has dealt with it (a hand-written answer,
  // or none at all).
  std::function<bool(fake::FakeLine&, const Bytes& packet)> intercept;

  // Makes the line's far end this bus.
  void Attach(fake::FakeLine& line);
  // The far end's answer to one write.
  void Receive(fake::FakeLine& line, const Bytes& bytes);

  // The units as they are now (built first when the configs changed).
  sim::Unit& Direct();
  sim::Unit* Remote(uint8_t id);
  // The next request meets freshly started units, even if no config changed.
  void Rebuild() { built_ = false; }

  // The reply packet (no CRC, no faults) of the unit the packet is addressed to, which acts
  // on it; for hand-written responders that change what a unit would send.
  std::optional<Bytes> Reply(const Bytes& packet);
  // The framed reply bytes as the unit sends them (length header, faults); empty when it
  // sends nothing.
  Bytes Answer(const Bytes& packet, bool lengthHeader);

 private:
  bool Stale() const;
  void Build();
  // The unit that takes a packet sent to this address, or nullptr.
  sim::Unit* Route(uint8_t address);
  bool Hears(const fake::FakeLine& line);
  // Whether the packet is the start of a request whose rest is still to come.
  bool AwaitsRest(const Bytes& packet);

  Bytes partial_;  // the start of a frame that came in two writes
  bool built_ = false;
  sim::UnitConfig builtUnit_;
  std::vector<sim::UnitConfig> builtRemotes_;
  std::unique_ptr<sim::Unit> direct_;
  std::vector<std::unique_ptr<sim::Unit>> remoteUnits_;
};

}  // namespace units_testing

}  // namespace firmcaster
