// SipHash with a configurable number of rounds, fed incrementally. The launch fingerprint uses
// SipHash-1-3 with both keys zero, so that equal launches get equal fingerprints everywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace orbivel_agent::harness {

class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  void write_u64_le(std::uint64_t n);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  int c_rounds_;
  int d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the bytes of an unfinished 8-byte word, little-endian
  unsigned tail_length_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace orbivel_agent::harness
