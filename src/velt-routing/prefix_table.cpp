/*
 * Stores networks as keys of one or two 64-bit words in open-addressed hash tables, one per prefix
 * length, and finds the longest network containing an address. `entry` fills `levels_`, `finish`
 * copies those networks into `search_levels_` and adds the markers, and `longest_match` uses
 * whichever structure `ready_` selects. Both refer to value lists by index into `values_`, so the
 * lists may move as that vector grows.
 */
#include "velt/routing/prefix_table.hpp"

#include <algorithm>

namespace velt::routing {

template <std::size_t N>
typename PrefixTable<N>::Key PrefixTable<N>::to_key(const Address& a) {
  Key k{};
  for (std::size_t w = 0; w < kWords; ++w) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = w * 8 + i;
      v = (v << 8) | (at < N ? a[at] : 0);
    }
    k[w] = v;
  }
  return k;
}

template <std::size_t N>
typename PrefixTable<N>::Key PrefixTable<N>::masked(Key k, unsigned prefix) {
  for (std::size_t w = 0; w < kWords; ++w) {
    const unsigned start = static_cast<unsigned>(w * 64);
    const unsigned bits = prefix <= start ? 0 : std::min(prefix - start, 64u);
    // Prefix 72 keeps all of word 0 and the top 8 bits of word 1. 0 and 64 are separate cases
    // because shifting a 64-bit value by 64 is undefined.
    k[w] &= bits == 0 ? 0 : (bits == 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits));
  }
  return k;
}

template <std::size_t N>
std::size_t PrefixTable<N>::hash(const Key& k) {
  std::uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
  if constexpr (kWords == 2) h ^= (k[1] + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  // The low 32 bits of an IPv4 key are zero and stay zero in the product, yet callers use the low
  // bits; without this mixing those keys would all start at slot 0.
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

template <std::size_t N>
const typename PrefixTable<N>::Slot* PrefixTable<N>::find(const Level& level, const Key& k) {
  if (level.slots.empty()) return nullptr;
  const std::size_t mask = level.slots.size() - 1;
  // Tables are at most half full, so the probe is sure to reach a free slot.
  for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
    const Slot& s = level.slots[i];
    if (!s.used) return nullptr;
    if (s.key == k) return &s;
  }
}

template <std::size_t N>
void PrefixTable<N>::grow(Level& level) {
  std::vector<Slot> old = std::move(level.slots);
  // Doubling from 8 keeps the size a power of two, which `& mask` relies on.
  level.slots.assign(old.empty() ? 8 : old.size() * 2, Slot{});
  const std::size_t mask = level.slots.size() - 1;
  for (const Slot& s : old) {
    if (!s.used) continue;
    std::size_t i = hash(s.key) & mask;
    while (level.slots[i].used) i = (i + 1) & mask;
    level.slots[i] = s;
  }
}

template <std::size_t N>
typename PrefixTable<N>::Slot& PrefixTable<N>::find_or_insert(Level& level, const Key& k) {
  if (const Slot* s = find(level, k)) return const_cast<Slot&>(*s);
  // With 8 slots, the fifth key doubles the table (5 * 2 > 8). Growing moves the slots, so a
  // returned reference lasts only until the next insertion into this level.
  if ((level.used + 1) * 2 > level.slots.size()) grow(level);
  const std::size_t mask = level.slots.size() - 1;
  std::size_t i = hash(k) & mask;
  while (level.slots[i].used) i = (i + 1) & mask;
  ++level.used;
  Slot& s = level.slots[i];
  s.key = k;
  s.used = 1;
  return s;
}

template <std::size_t N>
std::vector<std::uint32_t>& PrefixTable<N>::entry(const Address& network, unsigned prefix) {
  prefix = std::min(prefix, kBits);
  Level& level = levels_[prefix];
  // Read before the insertion, which raises `used`; otherwise the length would never enter
  // `lengths_`.
  const bool first_of_length = level.used == 0;
  Slot& s = find_or_insert(level, masked(to_key(network), prefix));
  if (s.value != kNone) return values_[s.value];
  ready_ = false;
  s.value = static_cast<std::uint32_t>(values_.size());
  if (first_of_length) {
    lengths_.insert(std::upper_bound(lengths_.begin(), lengths_.end(), prefix,
                                     [](unsigned a, unsigned b) { return a > b; }),
                    prefix);
  }
  return values_.emplace_back();
}

template <std::size_t N>
std::uint32_t PrefixTable<N>::longest_upto(const Key& k, unsigned max_len) const {
  for (const unsigned len : lengths_) {
    if (len > max_len) continue;
    if (const Slot* s = find(levels_[len], masked(k, len))) return s->value;
  }
  return kNone;
}

template <std::size_t N>
void PrefixTable<N>::finish() {
  search_lengths_.assign(lengths_.rbegin(), lengths_.rend());
  search_levels_.assign(search_lengths_.size(), Level{});
  const int count = static_cast<int>(search_lengths_.size());
  for (int target = 0; target < count; ++target) {
    const unsigned len = search_lengths_[static_cast<std::size_t>(target)];
    for (const Slot& net : levels_[len].slots) {
      if (!net.used) continue;
      Slot& s = find_or_insert(search_levels_[static_cast<std::size_t>(target)], net.key);
      s.value = s.best = net.value;
      // Leave markers where the search for this network goes right.
      int lo = 0, hi = count - 1;
      while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (mid == target) break;
        if (mid > target) {
          hi = mid - 1;
          continue;
        }
        const unsigned mid_len = search_lengths_[static_cast<std::size_t>(mid)];
        find_or_insert(search_levels_[static_cast<std::size_t>(mid)], masked(net.key, mid_len));
        lo = mid + 1;
      }
    }
  }
  // A marker answers for the longest network that contains it, so a search
  // that finds the marker and then nothing longer still has its result.
  for (int i = 0; i < count; ++i) {
    const unsigned len = search_lengths_[static_cast<std::size_t>(i)];
    for (Slot& s : search_levels_[static_cast<std::size_t>(i)].slots) {
      if (s.used && s.value == kNone) s.best = longest_upto(s.key, len);
    }
  }
  ready_ = true;
}

template <std::size_t N>
const std::vector<std::uint32_t>* PrefixTable<N>::longest_match(const Address& addr) const {
  const Key k = to_key(addr);
  std::uint32_t best = kNone;
  if (ready_) {
    int lo = 0, hi = static_cast<int>(search_lengths_.size()) - 1;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const auto m = static_cast<std::size_t>(mid);
      // A miss rules out the longer lengths still in range, since a network there would have left
      // a marker here. A later hit lies inside the earlier one, so overwriting `best` never loses
      // a longer network.
      if (const Slot* s = find(search_levels_[m], masked(k, search_lengths_[m]))) {
        best = s->best;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
  } else {
    best = longest_upto(k, kBits);
  }
  return best == kNone ? nullptr : &values_[best];
}

template class PrefixTable<4>;
template class PrefixTable<16>;

}  // namespace velt::routing
