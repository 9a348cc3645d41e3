/*
 * Computes SipHash-1-3 with both keys zero: one round for each 8-byte word, three to finish. Words
 * are put together byte by byte in little-endian order, so the hash does not depend on the host.
 */
#include "zu225_vavivavu/platform/siphash.hpp"

#include <cstddef>

namespace zu225_vavivavu::platform::siphash {

namespace {

// `b` must be 1 to 63, as a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// With both keys 0 the key words leave the initial constants unchanged.
struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash13_zero_keys(std::string_view bytes) {
  SipState s;
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (size_t k = 0; k < 8; ++k) {
      m |= uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    }
    s.compress(m);
  }
  // The final word carries the length modulo 256 in its top byte and up to seven leftover bytes
  // below. It is compressed even for empty input, and the length tells "a" from "a" plus a zero
  // byte.
  uint64_t last = uint64_t{bytes.size() & 0xff} << 56;
  for (size_t k = 0; whole + k < bytes.size(); ++k) {
    last |= uint64_t{static_cast<unsigned char>(bytes[whole + k])} << (8 * k);
  }
  s.compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zu225_vavivavu::platform::siphash
