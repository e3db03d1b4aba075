#include "velt/routing/prefix_table.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velt::routing {
namespace {

template <std::size_t N>
bool contains(const std::array<std::uint8_t, N>& net, unsigned prefix,
              const std::array<std::uint8_t, N>& a) {
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned byte = bit / 8, shift = 7 - bit % 8;
    if (((net[byte] >> shift) & 1) != ((a[byte] >> shift) & 1)) return false;
  }
  return true;
}

TEST(PrefixTable, LongestStoredNetworkWins) {
  PrefixTableV4 t;
  t.entry({10, 0, 0, 0}, 8).push_back(0);
  t.entry({10, 1, 0, 0}, 16).push_back(1);
  t.entry({10, 1, 2, 3}, 32).push_back(2);
  t.entry({0, 0, 0, 0}, 0).push_back(3);
  // The same network with host bits set lands on the same entry.
  t.entry({10, 1, 99, 99}, 16).push_back(4);
  EXPECT_EQ(t.size(), 4u);

  struct Case {
    PrefixTableV4::Address addr;
    std::vector<std::uint32_t> values;
  };
  const Case cases[] = {
      {{10, 1, 2, 3}, {2}},
      {{10, 1, 2, 4}, {1, 4}},
      {{10, 2, 0, 1}, {0}},
      {{11, 0, 0, 1}, {3}},
  };
  for (const bool finished : {false, true}) {
    if (finished) t.finish();
    for (const auto& c : cases) {
      const auto* v = t.longest_match(c.addr);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.values) << "finished: " << finished;
    }
  }
  // A network added after finish is found as well.
  t.entry({10, 1, 2, 0}, 24).push_back(5);
  EXPECT_EQ(*t.longest_match({10, 1, 2, 4}), std::vector<std::uint32_t>{5});
  PrefixTableV4 empty;
  EXPECT_EQ(empty.longest_match({1, 2, 3, 4}), nullptr);
}

TEST(PrefixTable, Ipv6PrefixesAcrossTheWordBoundary) {
  PrefixTableV6 t;
  PrefixTableV6::Address net{0x20, 0x01, 0x0d, 0xb8};
  t.entry(net, 32).push_back(32);
  net[8] = 0x80;
  t.entry(net, 65).push_back(65);
  t.entry(net, 128).push_back(128);
  t.finish();
  PrefixTableV6::Address a = net;
  EXPECT_EQ(*t.longest_match(a), std::vector<std::uint32_t>{128});
  a[15] = 1;
  EXPECT_EQ(*t.longest_match(a), std::vector<std::uint32_t>{65});
  a[8] = 0x7f;
  EXPECT_EQ(*t.longest_match(a), std::vector<std::uint32_t>{32});
  a[0] = 0x30;
  EXPECT_EQ(t.longest_match(a), nullptr);
}

template <std::size_t N>
struct Net {
  std::array<std::uint8_t, N> addr;
  unsigned prefix;
};

// The table's answer for `a` against a scan of every network.
template <std::size_t N>
void check_one(const PrefixTable<N>& table, const std::vector<Net<N>>& nets,
               const std::array<std::uint8_t, N>& a) {
  int best = -1;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (contains(nets[i].addr, nets[i].prefix, a) &&
        (best < 0 || nets[i].prefix > nets[static_cast<std::size_t>(best)].prefix)) {
      best = static_cast<int>(i);
    }
  }
  const auto* got = table.longest_match(a);
  if (best < 0) {
    EXPECT_EQ(got, nullptr);
    return;
  }
  ASSERT_NE(got, nullptr);
  // The values of a network list the networks added under that (address,
  // prefix); the first of them must be a longest containing network.
  const Net<N>& want = nets[static_cast<std::size_t>(best)];
  const Net<N>& first = nets[got->front()];
  EXPECT_EQ(first.prefix, want.prefix);
  EXPECT_TRUE(contains(first.addr, first.prefix, a));
}

// Random networks and addresses against a linear scan, before and after
// the search structure is built.
template <std::size_t N>
void check_against_scan(std::uint32_t seed) {
  std::mt19937 rng(seed);
  using Addr = std::array<std::uint8_t, N>;
  // Addresses share a short random stem so that networks nest often.
  const auto random_addr = [&] {
    Addr a{};
    for (auto& b : a) b = static_cast<std::uint8_t>(rng() & 0x3);
    a[0] = 10;
    return a;
  };
  PrefixTable<N> table;
  std::vector<Net<N>> nets;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    Net<N> n{random_addr(), static_cast<unsigned>(rng() % (N * 8 + 1))};
    table.entry(n.addr, n.prefix).push_back(i);
    nets.push_back(n);
  }
  std::vector<Addr> queries;
  for (int q = 0; q < 3000; ++q) queries.push_back(random_addr());
  // Each network's own address too, so that every stored network is hit.
  for (const auto& n : nets) queries.push_back(n.addr);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) table.finish();
    for (const Addr& a : queries) check_one(table, nets, a);
  }
}

TEST(PrefixTable, AgreesWithALinearScanV4) { check_against_scan<4>(7); }
TEST(PrefixTable, AgreesWithALinearScanV6) { check_against_scan<16>(11); }

}  // namespace
}  // namespace velt::routing
