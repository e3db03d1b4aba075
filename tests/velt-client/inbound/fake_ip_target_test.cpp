#include "velt/client/inbound/fake_ip_target.hpp"

#include <gtest/gtest.h>

namespace velt::client {
namespace {

TEST(RestoreFakeIpTarget, OnlyTheFakeRangeIsLookedUp) {
  dns::FakeIpPool pool(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
  const auto b = pool.assign("A.Test").to_bytes();
  EXPECT_EQ(restore_fake_ip_target(veil::TargetAddr::ipv4({b[0], b[1], b[2], b[3]}), pool),
            veil::TargetAddr::from_domain("a.test"));
  EXPECT_EQ(restore_fake_ip_target(veil::TargetAddr::ipv4({198, 19, 0, 1}), pool), std::nullopt)
      << "an address the pool never assigned";
  // The IPv4 targets lie just outside either end of the range, and a domain that merely looks like
  // a fake address is still a domain.
  const veil::TargetAddr outside[] = {veil::TargetAddr::ipv4({198, 17, 255, 255}),
                                      veil::TargetAddr::ipv4({198, 20, 0, 1}),
                                      veil::TargetAddr::from_domain("198.18.0.2"), veil::TargetAddr::ipv6({})};
  for (const auto& t : outside) EXPECT_EQ(restore_fake_ip_target(t, pool), t) << t.debug();
}

}  // namespace
}  // namespace velt::client
