#pragma once
// Longest-prefix table over IPv4 or IPv6 networks. Each stored network
// (address, prefix length) carries a list of 32-bit values. Lookups probe one
// hash table per prefix length that is present, longest first, so a lookup
// costs at most one probe per distinct stored length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velt::routing {

template <std::size_t AddrBytes>
class PrefixTable {
  static_assert(AddrBytes == 4 || AddrBytes == 16);

 public:
  static constexpr unsigned kBits = AddrBytes * 8;
  using Address = std::array<std::uint8_t, AddrBytes>;

  // The value list of (network, prefix), created empty on first use. Bits of
  // `network` beyond `prefix` are ignored. Invalidates earlier lookups.
  std::vector<std::uint32_t>& entry(const Address& network, unsigned prefix);

  // The values of the longest stored network that contains `addr`, or
  // nullptr when no stored network does.
  const std::vector<std::uint32_t>* longest_match(const Address& addr) const;

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  static constexpr std::size_t kWords = AddrBytes == 4 ? 1 : 2;
  using Key = std::array<std::uint64_t, kWords>;

  struct Slot {
    Key key{};
    std::uint32_t value = kEmpty;  // index into values_, or kEmpty
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  struct Level {
    std::vector<Slot> slots;  // open addressing, size a power of two
    std::size_t used = 0;
  };

  static Key to_key(const Address& a);
  static Key masked(Key k, unsigned prefix);
  static std::size_t hash(const Key& k);
  const Slot* find(const Level& level, const Key& k) const;
  void grow(Level& level);

  std::array<Level, kBits + 1> levels_{};
  // Stored prefix lengths, longest first.
  std::vector<unsigned> lengths_;
  std::vector<std::vector<std::uint32_t>> values_;
};

extern template class PrefixTable<4>;
extern template class PrefixTable<16>;

using PrefixTableV4 = PrefixTable<4>;
using PrefixTableV6 = PrefixTable<16>;

}  // namespace velt::routing
