/*
 * Builds the surroundings of a file test and takes them down again. The code under test keeps its
 * state in globals, so each test starts by resetting them, puts a virtual unit on a fake COM1 and
 * opens that port. Packets then reach the test's script first and the unit second, and the query
 * helpers filter what the bus recorded.
 */
#include "files/testing/RemoteFileAccessTesting.h"

#include <memory>

#include "protocol/LinkState.h"

namespace firmcaster {

namespace files_testing {

void ResetProgramState() {
  RunSettings = RunSettingsRecord{};
  RunSettings.DebugOn = true;
  RunSettings.PortNumber = 1;
  InstallOutputGates();
  ConsoleLine = ConsoleLineState{};
  RunLog = RunLogState{};
  TraceDepth = 0;
  ResetLinkState();
  ResetRemoteFileAccess();
  // Comes after ResetLinkState, so that the reset cannot undo it; AfterFatalEnd keeps the same
  // order.
  RunLink.BootAddress = 1;
}

void ClearProgramState() {
  ResetRemoteFileAccess();
  ResetLinkState();
  TraceDepth = 0;
  RunSettings = RunSettingsRecord{};
  OutputGates = SinkGates{};
  ConsoleLine = ConsoleLineState{};
}

void FilesTest::SetUp() {
    platform::SetClock(&clock);
    platform::SetConsole(&console);
    StartMicroClock();
    ResetProgramState();
    line = &ports.Add(1);
    bus.Attach(*line);
    // Looks up the script for each packet, so a test can replace or clear it at any time; an empty
    // one leaves the answer to the unit.
    bus.intercept = [this](fake::FakeLine& l, const Bytes& packet) {
      return script && script(l, packet);
    };
    ports.Install();
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
    software.Mode = modeTolvenorSoftware;
    software.Address = 5;
    software.SoftwareVersion = 611;
    software.McuType = kMcuLpc4078;
    programmer.Mode = modeFlashProgrammer;
    programmer.Address = 5;
    programmer.McuType = kMcuLpc4078;
  }

void FilesTest::TearDown() {
    RunPort.Reset();
    fake::FakePorts::Uninstall();
    ClearProgramState();
    // Console and clock are members of this fixture, so the platform must let go of them before it
    // is destroyed.
    platform::SetConsole(nullptr);
    platform::SetClock(nullptr);
  }

void FilesTest::AfterFatalEnd() {
  ResetLinkState();
  ResetRemoteFileAccess();
  RunLink.BootAddress = 1;
  TraceDepth = 0;
  ConsoleLine = ConsoleLineState{};
  ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
  RunSerialLink.ReplyTimeout = BaseReplyTimeout;
}

void FilesTest::AddFile(uint8_t drive, uint16_t fileNo, const Bytes& data,
                        const Bytes& properties) {
  // Removing the old entry first keeps at most one file per drive and number.
  std::erase_if(unit.files, [&](const sim::FileSpec& f) {
    return f.drive == drive && f.number == fileNo;
  });
  unit.files.push_back(sim::FileSpec{drive, fileNo, sim::SimFile{data, properties}});
}

Bytes FilesTest::FileData(uint8_t drive, uint16_t fileNo) {
  // Looks in the running unit, not in the configuration AddFile fills, so it sees what a test has
  // written.
  const sim::SimFile* file = bus.Direct().Files().Files().Find(drive, fileNo);
  return file != nullptr ? file->data : Bytes{};
}

Bytes FilesTest::FileProperties(uint8_t drive, uint16_t fileNo) {
  const sim::SimFile* file = bus.Direct().Files().Files().Find(drive, fileNo);
  return file != nullptr ? file->properties : Bytes{};
}

std::vector<uint32_t> FilesTest::StringsWrites() const {
  std::vector<uint32_t> offsets;
  for (const Bytes& p : bus.handled) {
    if (p.size() >= 9 && p[1] == 0x45 && p[3] == 0x59) offsets.push_back(Get32(p, 4));
  }
  return offsets;
}

void FilesTest::ReverseFirstReadAheads(int n) {
  // Shared, because copying the script, as a test does to wrap it, must not split the list of held
  // replies.
  auto held = std::make_shared<std::vector<Bytes>>();
  script = [this, n, held](fake::FakeLine& l, const Bytes& p) {
    if (p.size() != 11 || p[1] != 'G' || p[2] != '0' || static_cast<int>(held->size()) >= n) {
      return false;
    }
    held->push_back(bus.Answer(p, false));
    // Nothing is sent until request `n` arrives, so `n` must not exceed the eight requests a first
    // read sends. With 8, the reply for offset 896 goes out first and that for 0 last.
    if (static_cast<int>(held->size()) == n) {
      for (auto it = held->rbegin(); it != held->rend(); ++it) l.Push(*it);
    }
    return true;
  };
}

std::vector<Bytes> FilesTest::Sent(uint8_t subFunction) const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() >= 4 && r[1] == 0x45 && r[2] == 0x10 && r[3] == subFunction) found.push_back(r);
    }
    return found;
  }

std::vector<Bytes> FilesTest::ReadAheads() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      if (r.size() == 11 && r[1] == 'G' && r[2] == '0') found.push_back(r);
    }
    return found;
  }

std::vector<Bytes> FilesTest::Blocks() const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests) {
      // In the 'H' form the '2' stands one byte later.
      if ((r[1] == 'G' && r[2] == '2') || (r[1] == 'H' && r[3] == '2')) found.push_back(r);
    }
    return found;
  }

}  // namespace files_testing

}  // namespace firmcaster
