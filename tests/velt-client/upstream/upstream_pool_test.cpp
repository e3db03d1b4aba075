#include "velt/client/upstream/upstream_pool.hpp"

#include <gtest/gtest.h>

namespace velt::client {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamHealth, AverageOfConnectTimes) {
  UpstreamHealth h;
  h.record_success(120.5);
  EXPECT_DOUBLE_EQ(h.rtt_ewma_ms, 120.5);
  h.record_success(220.5);
  EXPECT_DOUBLE_EQ(h.rtt_ewma_ms, 130.5);
  EXPECT_DOUBLE_EQ(elapsed_ms(std::chrono::microseconds(1500)), 1.5);
}

TEST(UpstreamHealth, ThirdFailureTripsAndEveryFurtherOneReopens) {
  UpstreamHealth h;
  const auto t0 = HealthClock::now();
  testing::internal::CaptureStderr();
  h.record_failure(t0);
  h.record_failure(t0);
  EXPECT_FALSE(h.open_until.has_value());
  h.record_failure(t0);
  EXPECT_EQ(h.open_until, t0 + 30s);
  h.record_failure(t0 + 5s);
  EXPECT_EQ(h.open_until, t0 + 35s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n"
            "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s\n");
  EXPECT_EQ(h.inspect(t0 + 34s), UpstreamHealth::Breaker::Open);
  EXPECT_EQ(h.consecutive_failures, 4u);
  EXPECT_EQ(h.inspect(t0 + 35s), UpstreamHealth::Breaker::Closed) << "an expired breaker closes when inspected";
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_FALSE(h.open_until.has_value());
}

TEST(UpstreamHealth, SuccessClosesAtOnce) {
  UpstreamHealth h;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) h.record_failure();
  testing::internal::GetCapturedStderr();
  h.record_success(10);
  EXPECT_EQ(h.inspect(HealthClock::now()), UpstreamHealth::Breaker::Closed);
  EXPECT_EQ(h.consecutive_failures, 0u);
}

TEST(UpstreamTable, OnePoolPerUpstreamWithItsOwnCopy) {
  auto config = std::make_shared<RuntimeConfig>();
  config->upstreams.resize(2);
  config->upstreams[0].id = "a";
  config->upstreams[1].id = "b";
  auto table = build_upstream_table(config);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("b")->upstream_config.id, "b");
  EXPECT_EQ(table.at("a")->runtime_config, config);
}

}  // namespace
}  // namespace velt::client
