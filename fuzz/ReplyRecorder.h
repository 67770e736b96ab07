// Seeds for the fuzz targets that read a unit's replies: the target's ops run against the
// virtual unit of a bus file (the units of the unit layer's tests, sim::Unit), and every
// answer the unit gives is written down in the input format of ReplyLine.h. A target started
// with FIRMCASTER_FUZZ_SEEDS=<folder> in its environment writes its seeds there and exits
// (the build does that once for each target).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ReplyLine.h"

namespace fuzzing {

// The input that replays the ops against the units of the bus file: head, then one record per
// write the ops made. `head` must be what the target reads from its input before the replies,
// `flags` its flags byte.
Bytes RecordReplies(const std::string& busFile, uint8_t flags, const Bytes& head,
                    const std::function<void()>& ops);

// The folder named by FIRMCASTER_FUZZ_SEEDS, or empty.
std::string SeedFolderAsked();
// Writes one seed file.
void WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes);

// The start of a target (its LLVMFuzzerInitialize): the program state set up and, with
// FIRMCASTER_FUZZ_SEEDS set, the target's seeds written into that folder and the process
// ended. Returns 0.
int StartTarget(void (*writeSeeds)(const std::string& folder));

// A seed of a target that reads replies (RunReplyInput): the head and the bus file (in
// sim/examples) whose units answer the ops the target makes of it.
struct ReplySeed {
  const char* name;
  const char* busFile;
  Bytes head;
};
void WriteReplySeeds(const std::string& folder, const std::vector<ReplySeed>& seeds,
                     void (*run)(const uint8_t* head));

}  // namespace fuzzing
