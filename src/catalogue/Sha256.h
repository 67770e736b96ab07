// SHA-256 (FIPS 180-4), used to check every catalogue file against its manifest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace firmcaster {

class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t size);
  // The 32-byte digest; the object must not be updated afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// The digest of a whole buffer as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace firmcaster
