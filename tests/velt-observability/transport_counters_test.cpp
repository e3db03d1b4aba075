#include "velt/obs/transport_counters.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velt::obs {
namespace {

TEST(TransportCounters, NamesInReportOrder) {
  EXPECT_EQ(counter_name(Counter::reality_handshakes_ok), "reality_handshakes_ok");
  EXPECT_EQ(counter_name(Counter::pmtu_blackholes_detected), "pmtu_blackholes_detected");
  EXPECT_EQ(counter_name(Counter::reconnect_attempts), "reconnect_attempts");
  EXPECT_EQ(counter_name(Counter::tun_udp_flows_opened), "tun_udp_flows_opened");
  EXPECT_EQ(counter_name(Counter::data_bytes_received), "data_bytes_received");
  EXPECT_EQ(static_cast<std::size_t>(Counter::data_bytes_received) + 1, kCounterCount);
}

TEST(TransportCounters, FreshRecordIsAllZeroAndAddsAreAtomic) {
  TransportCounters counters;
  auto zero = counters.snapshot();
  for (auto v : zero.values) EXPECT_EQ(v, 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counters.add(Counter::reconnect_attempts);
        counters.add(Counter::data_bytes_sent, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto s = counters.snapshot();
  EXPECT_EQ(s[Counter::reconnect_attempts], 40000u);
  EXPECT_EQ(s[Counter::data_bytes_sent], 120000u);
  EXPECT_EQ(s[Counter::data_bytes_received], 0u);
}

TEST(TransportCounters, SharedRecordIsOne) {
  auto before = transport_counters().get(Counter::reconnect_failed);
  transport_counters().add(Counter::reconnect_failed);
  EXPECT_EQ(&transport_counters(), &transport_counters());
  EXPECT_EQ(transport_counters().get(Counter::reconnect_failed), before + 1);
}

}  // namespace
}  // namespace velt::obs
