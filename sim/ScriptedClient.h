// The program's side of the line for tests and benchmarks: opens the simulator's device,
// sets line settings as the program would, sends frames and reads replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LineSettings.h"

namespace sim {

// The packet followed by its CRC, low byte first.
std::vector<uint8_t> WithCrc(const std::vector<uint8_t>& packet);

class ScriptedClient {
 public:
  ScriptedClient() = default;
  ~ScriptedClient();
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  bool Open(const std::string& path, const LineSettings& settings);
  void Close();
  // Changes the line settings of the open port.
  bool SetLine(const LineSettings& settings);

  bool SendRaw(const std::vector<uint8_t>& bytes);
  // Sends a packet with its CRC, with the 0xF1 length header when asked.
  bool SendPacket(const std::vector<uint8_t>& packet, bool lengthHeader = false);
  // Reads until `count` bytes have arrived or `timeoutMs` has passed.
  std::vector<uint8_t> Read(size_t count, int timeoutMs);
  // Reads until the line has been quiet for `quietMs`.
  std::vector<uint8_t> ReadUntilQuiet(int quietMs);
  // Sends a packet and reads a reply frame of `replyLength` packet bytes plus CRC.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& packet, size_t replyLength,
                                int timeoutMs = 2000);

 private:
  int fd_ = -1;
};

}  // namespace sim
