/*
 * Checks the pool that maps names to fake IPv4 addresses and back. Addresses are handed out by a
 * cursor that moves on for each new name and wraps at the end of the range, while a full pool
 * drops its oldest name. The tests trace how the cursor and the eviction interact, down to
 * capacities of zero and above the range.
 */
#include "velt/dns/fake_ip_pool.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velt::dns {
namespace {

using asio::ip::make_address_v4;

TEST(FakeIpPool, HandsOutAddressesInTurnAndIgnoresCase) {
  auto pool = FakeIpPool::new_default();
  EXPECT_EQ(pool.capacity(), 65536u);
  EXPECT_EQ(pool.ttl_secs(), 30u);
  EXPECT_EQ(pool.assign("Example.COM"), make_address_v4("198.18.0.2"));
  EXPECT_EQ(pool.assign("example.com"), make_address_v4("198.18.0.2"));
  EXPECT_EQ(pool.assign("b.test."), make_address_v4("198.18.0.3"));
  EXPECT_EQ(pool.assign("c.test"), make_address_v4("198.18.0.4"));
  // The name comes back in lower case although it was first assigned in mixed case.
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.2")), "example.com");
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.3")), "b.test.") << "a trailing dot stays";
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.1")), std::nullopt);
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.9")), std::nullopt);
}

TEST(FakeIpPool, EvictsOldestAndNeverReusesAnAddressForAReturningName) {
  FakeIpPool pool(2, 30);
  EXPECT_EQ(pool.assign("a"), make_address_v4("198.18.0.2"));
  EXPECT_EQ(pool.assign("b"), make_address_v4("198.18.0.3"));
  EXPECT_EQ(pool.assign("a"), make_address_v4("198.18.0.2")) << "a hit does not refresh";
  // The pool is full with a and b, so c pushes out a, the first one assigned.
  EXPECT_EQ(pool.assign("c"), make_address_v4("198.18.0.4"));
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.2")), std::nullopt);
  // The cursor stands at .5 by now, so a gets that address and not its old .2. Making room for it
  // drops b.
  EXPECT_EQ(pool.assign("a"), make_address_v4("198.18.0.5"));
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.3")), std::nullopt) << "b was the oldest";
  EXPECT_EQ(pool.size(), 2u);
}

TEST(FakeIpPool, CapacityZeroHoldsOneName) {
  FakeIpPool pool(0, 30);
  pool.assign("a");
  pool.assign("b");
  EXPECT_EQ(pool.size(), 1u);
  // Capacity 0 acts as 1: b replaced a but still took the next address, .3.
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.3")), "b");
}

TEST(FakeIpPool, WrapsAfterTheLastAddressOfTheRange) {
  FakeIpPool pool(FakeIpPool::kRangeSize, 30);
  asio::ip::address_v4 last;
  for (std::size_t i = 0; i < FakeIpPool::kRangeSize; ++i) last = pool.assign("n" + std::to_string(i));
  EXPECT_EQ(last, make_address_v4("198.19.255.254"));
  // The pool is full, so this evicts n0, whose address .2 is the one the cursor has wrapped to.
  EXPECT_EQ(pool.assign("wrapped"), make_address_v4("198.18.0.2"));
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.2")), "wrapped");
  EXPECT_EQ(pool.size(), FakeIpPool::kRangeSize);
}

TEST(FakeIpPool, OversizedCapacityIsClampedSoAWrapNeverAliasesTwoNames) {
  FakeIpPool pool(FakeIpPool::kRangeSize + 1000, 30);
  EXPECT_EQ(pool.capacity(), FakeIpPool::kRangeSize);
  // The five extra names, n131069 to n131073, take .2 to .6 after the wrap, so the next new name
  // gets .7.
  for (std::size_t i = 0; i < FakeIpPool::kRangeSize + 5; ++i) pool.assign("n" + std::to_string(i));
  // n0..n4 were evicted to make room for the names that took their addresses.
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.2")), "n131069");
  EXPECT_EQ(pool.assign("n0"), make_address_v4("198.18.0.7"));
  EXPECT_EQ(pool.lookup(make_address_v4("198.18.0.7")), "n0");
}

}  // namespace
}  // namespace velt::dns
