#include "ScriptedClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

std::vector<uint8_t> WithCrc(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame(packet);
  const uint16_t crc = Crc16(packet.data(), packet.size());
  // The CRC goes out low byte first, as in Modbus RTU.
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

ScriptedClient::~ScriptedClient() { Close(); }

bool ScriptedClient::Open(const std::string& path, const LineSettings& settings) {
  Close();
  // O_NOCTTY keeps the device from becoming the process's controlling terminal; O_NONBLOCK leaves
  // the waiting to poll.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  if (!SetLine(settings)) {
    Close();
    return false;
  }
  return true;
}

void ScriptedClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool ScriptedClient::SetLine(const LineSettings& settings) {
  return fd_ >= 0 && ApplyLineSettings(fd_, settings);
}

bool ScriptedClient::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Waits up to a second for room in the output, then resumes after the bytes already written.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

bool ScriptedClient::SendPacket(const std::vector<uint8_t>& packet, bool lengthHeader) {
  std::vector<uint8_t> frame;
  if (lengthHeader) {
    frame.push_back(0xF1);
    // Counts the CRC too but keeps the low byte only: a packet of 300 bytes gives 302, sent as
    // 0x2E.
    frame.push_back(static_cast<uint8_t>((packet.size() + 2) & 0xFF));
  }
  const std::vector<uint8_t> body = WithCrc(packet);
  frame.insert(frame.end(), body.begin(), body.end());
  return SendRaw(frame);
}

std::vector<uint8_t> ScriptedClient::Read(size_t count, int timeoutMs) {
  std::vector<uint8_t> bytes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0 && bytes.size() < count) {
    // One deadline covers the whole read, so bytes trickling in do not extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
    uint8_t buffer[4096];
    const size_t want = std::min(sizeof buffer, count - bytes.size());
    const ssize_t n = read(fd_, buffer, want);
    if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::vector<uint8_t> ScriptedClient::ReadUntilQuiet(int quietMs) {
  std::vector<uint8_t> bytes;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // Here each arrival restarts the wait.
    if (poll(&p, 1, quietMs) <= 0) break;
    uint8_t buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::vector<uint8_t> ScriptedClient::Exchange(const std::vector<uint8_t>& packet,
                                              size_t replyLength, int timeoutMs) {
  if (!SendPacket(packet)) return {};
  return Read(replyLength + 2, timeoutMs);
}

}  // namespace sim
