/*
 * Turns a target's ops into seed inputs by running them once against simulated units and noting
 * down what those answer. StartTarget calls the target's seed writer, which may go through
 * WriteReplySeeds to have RecordReplies build each input and WriteSeed store it. The shared
 * ReplyLine carries the traffic: the handler given to Begin passes each write to the units and
 * records the answer, so it has to be set before the ops run.
 */
#include "ReplyRecorder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/BusFile.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/testing/VirtualUnits.h"

using namespace firmcaster;

namespace fuzzing {

Bytes RecordReplies(const std::string& busFile, uint8_t flags, const Bytes& head,
                    const std::function<void()>& ops) {
  sim::Bus bus;
  std::string error;
  if (!sim::LoadBus(busFile, bus, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  units_testing::VirtualUnits units;
  units.unit = bus.unit;
  units.remotes = bus.remotes;
  units.strictFrames = false;
  Bytes input = head;
  ReplyLine& line = ReplyLine::Get();
  line.Begin(flags, [&units, &input](fake::FakeLine& l, const Bytes& bytes) {
    const size_t before = l.incoming.size();
    const size_t laterBefore = l.later.size();
    units.Receive(l, bytes);
    // Relies on Receive only appending: with 3 unread bytes waiting and an answer of 10, bytes 3
    // to 12 are taken and the line is cut back to 3.
    Bytes now(l.incoming.begin() + static_cast<std::ptrdiff_t>(before), l.incoming.end());
    l.incoming.resize(before);
    Bytes later;
    for (size_t i = laterBefore; i < l.later.size(); ++i) {
      later.insert(later.end(), l.later[i].bytes.begin(), l.later[i].bytes.end());
    }
    l.later.resize(laterBefore);
    // The answer goes back through the feed, as it will when the seed is replayed.
    Bytes record;
    if (!now.empty()) AppendReplyRecord(record, now, false, !later.empty());
    if (!later.empty()) AppendReplyRecord(record, later, true, false);
    // A silent unit still gets a record, or on replay the next write's answer would be given to
    // this one.
    if (record.empty()) record = {0, 0};
    input.insert(input.end(), record.begin(), record.end());
    ReplyFeed feed(record.data(), record.size());
    feed.Answer(l);
  });
  // The line at the speed the unit listens at (a flash programmer's may differ from 19200).
  const uint32_t rate = bus.unit.mode != sim::UnitMode::kSoftware && bus.unit.bootRate != 0
                            ? bus.unit.bootRate
                            : bus.unit.rate;
  RunSettings.InitialBaudRate = static_cast<int32_t>(rate);
  ChangeBaudRate();
  // The result is ignored: ops that end the run early still leave a seed with the answers so far.
  RunGuarded(ops);
  line.End();
  return input;
}

std::string SeedFolderAsked() {
  const char* folder = std::getenv("FIRMCASTER_FUZZ_SEEDS");
  return folder != nullptr ? folder : "";
}

void WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int StartTarget(void (*writeSeeds)(const std::string& folder)) {
  ReplyLine::Get();
  const std::string folder = SeedFolderAsked();
  // A target that passes nullptr starts normally even with the folder set.
  if (folder.empty() || writeSeeds == nullptr) return 0;
  std::filesystem::create_directories(folder);
  writeSeeds(folder);
  std::exit(0);
}

void WriteReplySeeds(const std::string& folder, const std::vector<ReplySeed>& seeds,
                     void (*run)(const uint8_t* head)) {
  for (const ReplySeed& seed : seeds) {
    const std::string bus = std::string(FUZZ_SIM_EXAMPLES) + "/" + seed.busFile;
    // head[0] is the flags byte, and run gets a bare pointer, so a head must be as long as run
    // reads.
    WriteSeed(folder, seed.name,
              RecordReplies(bus, seed.head[0], seed.head, [&] { run(seed.head.data()); }));
  }
}

}  // namespace fuzzing
