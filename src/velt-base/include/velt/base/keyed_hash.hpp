#pragma once
// Hashing for tables whose keys come from outside (names from the network or
// from local programs): SipHash-2-4 under a key drawn at random once per
// process, so that nobody can choose keys that collide in our tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velt::base {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-2-4 of `data` under `key` (k0 from the first 8 key bytes read
// little-endian, k1 from the last 8).
std::uint64_t siphash24(const SipKey& key, std::string_view data);

// The process's random key, drawn from the system's random source on first use.
const SipKey& process_hash_key();

// A hash functor for unordered containers keyed by text or by integers.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(siphash24(process_hash_key(), s)); }
  std::size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  std::size_t operator()(std::uint32_t v) const {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    return (*this)(std::string_view(bytes, sizeof bytes));
  }
};

}  // namespace velt::base
