#pragma once
// Longest-prefix table over IPv4 or IPv6 networks. Each stored network
// (address, prefix length) carries a list of 32-bit values.
//
// Networks are kept in one hash table per prefix length. After `finish`,
// lookups do a binary search over the stored lengths (one hash probe per
// step, so about 5 probes for IPv4 and 7 for IPv6): every network leaves a
// marker at the shorter lengths the search passes on its way to it, and each
// marker remembers the longest network that contains it, so the search never
// has to back up. Before `finish` (or after a later `entry`), lookups probe
// every stored length from the longest down.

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

  // Builds the search structure; call once all networks are in.
  void finish();

  // The values of the longest stored network that contains `addr`, or
  // nullptr when no stored network does.
  const std::vector<std::uint32_t>* longest_match(const Address& addr) const;

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  static constexpr std::size_t kWords = AddrBytes == 4 ? 1 : 2;
  using Key = std::array<std::uint64_t, kWords>;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // A network, or a marker left for the search, at one prefix length.
  struct Slot {
    Key key{};
    std::uint32_t used = 0;       // 0: free slot
    std::uint32_t value = kNone;  // the network stored here (index into values_)
    std::uint32_t best = kNone;   // the longest network containing this key
  };

  // Open addressing, size a power of two, at most half full.
  struct Level {
    std::vector<Slot> slots;
    std::size_t used = 0;
  };

  static Key to_key(const Address& a);
  static Key masked(Key k, unsigned prefix);
  static std::size_t hash(const Key& k);
  static const Slot* find(const Level& level, const Key& k);
  static Slot& find_or_insert(Level& level, const Key& k);
  static void grow(Level& level);
  // Longest network no longer than `max_len` that contains `k` (linear).
  std::uint32_t longest_upto(const Key& k, unsigned max_len) const;

  std::array<Level, kBits + 1> levels_{};
  // Stored prefix lengths, longest first.
  std::vector<unsigned> lengths_;
  std::vector<std::vector<std::uint32_t>> values_;

  // The search structure: stored lengths in ascending order and one level
  // per length holding its networks and markers.
  bool ready_ = false;
  std::vector<unsigned> search_lengths_;
  std::vector<Level> search_levels_;
};

extern template class PrefixTable<4>;
extern template class PrefixTable<16>;

using PrefixTableV4 = PrefixTable<4>;
using PrefixTableV6 = PrefixTable<16>;

}  // namespace velt::routing
