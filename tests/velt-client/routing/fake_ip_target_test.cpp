/*
 * Checks how an address handed out by the fake-IP pool is turned back into the name it stands for.
 * The tests assign names, rebuild the returned bytes as an IPv4 target and pass that to
 * restore_fake_ip_target, which answers with a target or with std::nullopt when there is no usable
 * one.
 */
#include "velt/client/routing/fake_ip_target.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace velt::client {
namespace {

TEST(RestoreFakeIpTarget, OnlyTheFakeRangeIsLookedUp) {
  dns::FakeIpPool pool(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
  const auto b = pool.assign("A.Test").to_bytes();
  EXPECT_EQ(restore_fake_ip_target(net::TargetAddr::ipv4({b[0], b[1], b[2], b[3]}), pool),
            net::TargetAddr::from_domain("a.test"));
  EXPECT_EQ(restore_fake_ip_target(net::TargetAddr::ipv4({198, 19, 0, 1}), pool), std::nullopt)
      << "an address the pool never assigned";
  const net::TargetAddr outside[] = {net::TargetAddr::ipv4({198, 17, 255, 255}),
                                      net::TargetAddr::ipv4({198, 20, 0, 1}),
                                      net::TargetAddr::from_domain("198.18.0.2"), net::TargetAddr::ipv6({})};
  for (const auto& t : outside) EXPECT_EQ(restore_fake_ip_target(t, pool), t) << t.debug();
}

// A restored name came from a DNS question, which may hold any byte: it is
// screened as a client's own name would be before a rule sees it.
TEST(RestoreFakeIpTarget, RestoredNamesAreScreenedLikeAClientsName) {
  dns::FakeIpPool pool(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
  auto fake = [&pool](std::string_view name) {
    const auto b = pool.assign(name).to_bytes();
    return net::TargetAddr::ipv4({b[0], b[1], b[2], b[3]});
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero byte; a plain literal would end at "localhost".
  EXPECT_EQ(restore_fake_ip_target(fake("localhost\0.x.test"sv), pool), std::nullopt);
  EXPECT_EQ(restore_fake_ip_target(fake("a\nb.test"), pool), std::nullopt);
  // 2130706434 is 127 * 2^24 + 2, hence 127.0.0.2.
  EXPECT_EQ(restore_fake_ip_target(fake("2130706434"), pool), net::TargetAddr::ipv4({127, 0, 0, 2}))
      << "a numeric spelling is decided as the address it stands for";
  EXPECT_EQ(restore_fake_ip_target(fake("plain.test"), pool), net::TargetAddr::from_domain("plain.test"));
}

}  // namespace
}  // namespace velt::client
