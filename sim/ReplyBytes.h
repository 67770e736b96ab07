// What the unit's command handlers share to read a request and build a reply: the command
// function and group, big-endian fields, and the echo at the head of every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint8_t kRpc = 0x45;       // function code of a unit command
constexpr uint8_t kRpcGroup = 0x10;  // command group before the command code
constexpr uint8_t kMcuH8S2145 = 2;
// The flash programmer starts at this speed (an H8S2145 keeps its boot loader's).
constexpr uint32_t kProgrammerBaud = 115200;

inline uint32_t Get16(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t{p[at]} << 8 | p[at + 1];
}
inline uint32_t Get32(const std::vector<uint8_t>& p, size_t at) {
  return Get16(p, at) << 16 | Get16(p, at + 2);
}
inline void Put8(std::vector<uint8_t>& r, uint32_t v) { r.push_back(static_cast<uint8_t>(v)); }
inline void Put16(std::vector<uint8_t>& r, uint32_t v) {
  Put8(r, v >> 8);
  Put8(r, v);
}
inline void Put32(std::vector<uint8_t>& r, uint32_t v) {
  Put16(r, v >> 16);
  Put16(r, v);
}
// Address, function and command echo of a reply.
inline std::vector<uint8_t> Echo(const std::vector<uint8_t>& request) {
  return std::vector<uint8_t>{request[0], kRpc, kRpcGroup, request[3]};
}

}  // namespace sim
