/*
 * Computes SipHash-2-4 of a byte string under a 128-bit key, and supplies a random key drawn once
 * per process. Hashes under that key differ between runs, so they must not be stored or exchanged.
 */
#include "velt/base/keyed_hash.hpp"

#include <random>

namespace velt::base {
namespace {

// Needs b from 1 to 63: a shift by 64 would be undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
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
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Takes at most 8 bytes and gives the same value on any host byte order; n of 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view data) {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
             key[1] ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load_le(p + i, 8));
  // At most 7 bytes remain, so the top byte is free for the length. For 10 bytes, bytes 8 and 9
  // fill the low 16 bits and 10 goes into the top byte.
  s.absorb(load_le(p + i, n - i) | (std::uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& process_hash_key() {
  static const SipKey key = [] {
    std::random_device source;
    auto word = [&source] { return (std::uint64_t{source()} << 32) | source(); };
    return SipKey{word(), word()};
  }();
  return key;
}

}  // namespace velt::base
