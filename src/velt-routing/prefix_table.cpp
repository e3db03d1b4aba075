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
    k[w] &= bits == 0 ? 0 : (bits == 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits));
  }
  return k;
}

template <std::size_t N>
std::size_t PrefixTable<N>::hash(const Key& k) {
  std::uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
  if constexpr (kWords == 2) h ^= (k[1] + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

template <std::size_t N>
const typename PrefixTable<N>::Slot* PrefixTable<N>::find(const Level& level, const Key& k) const {
  if (level.slots.empty()) return nullptr;
  const std::size_t mask = level.slots.size() - 1;
  for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
    const Slot& s = level.slots[i];
    if (s.value == kEmpty) return nullptr;
    if (s.key == k) return &s;
  }
}

template <std::size_t N>
void PrefixTable<N>::grow(Level& level) {
  std::vector<Slot> old = std::move(level.slots);
  level.slots.assign(old.empty() ? 8 : old.size() * 2, Slot{});
  const std::size_t mask = level.slots.size() - 1;
  for (const Slot& s : old) {
    if (s.value == kEmpty) continue;
    std::size_t i = hash(s.key) & mask;
    while (level.slots[i].value != kEmpty) i = (i + 1) & mask;
    level.slots[i] = s;
  }
}

template <std::size_t N>
std::vector<std::uint32_t>& PrefixTable<N>::entry(const Address& network, unsigned prefix) {
  prefix = std::min(prefix, kBits);
  Level& level = levels_[prefix];
  const Key k = masked(to_key(network), prefix);
  if (const Slot* s = find(level, k)) return values_[s->value];
  // Keep the load factor at or below one half so probes stay short.
  if ((level.used + 1) * 2 > level.slots.size()) grow(level);
  const std::size_t mask = level.slots.size() - 1;
  std::size_t i = hash(k) & mask;
  while (level.slots[i].value != kEmpty) i = (i + 1) & mask;
  level.slots[i] = Slot{k, static_cast<std::uint32_t>(values_.size())};
  if (level.used++ == 0) {
    lengths_.insert(std::upper_bound(lengths_.begin(), lengths_.end(), prefix,
                                     [](unsigned a, unsigned b) { return a > b; }),
                    prefix);
  }
  return values_.emplace_back();
}

template <std::size_t N>
const std::vector<std::uint32_t>* PrefixTable<N>::longest_match(const Address& addr) const {
  const Key k = to_key(addr);
  for (const unsigned len : lengths_) {
    if (const Slot* s = find(levels_[len], masked(k, len))) return &values_[s->value];
  }
  return nullptr;
}

template class PrefixTable<4>;
template class PrefixTable<16>;

}  // namespace velt::routing
