/*
 * Hashes the data as 8-byte words read in little-endian order, whatever the host's byte order. The
 * key seeds four state words, absorb mixes in each data word with two rounds, and a last word
 * carries the leftover bytes and the length before four closing rounds.
 */
#include "support/sipHash.h"

#include <bit>
#include <cstring>

namespace orvo {
namespace {

std::uint64_t readLittle(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t sipHash24(const SipHashKey& key, std::string_view data) {
  const std::uint64_t k0 = readLittle(key.data());
  const std::uint64_t k1 = readLittle(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(readLittle(p + i));
  // At most 7 bytes are left over, so the length byte never overwrites data: 10 bytes leave 2
  // here, and last[7] is 10.
  std::uint8_t last[8] = {};
  std::memcpy(last, p + whole, data.size() - whole);
  last[7] = static_cast<std::uint8_t>(data.size());
  s.absorb(readLittle(last));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orvo
