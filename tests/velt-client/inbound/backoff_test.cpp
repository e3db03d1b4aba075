/*
 * Checks which source addresses get a backoff key and how the table turns errors for a key into
 * refusals. Errors go in through record_error and check gives the verdict; the caller passes the
 * time to both, so the tests cover minutes without sleeping.
 */
#include "velt/client/inbound/backoff.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using Verdict = InboundBackoffTable::Verdict;

TEST(SourceKey, LoopbackAndIpv6AreExempt) {
  EXPECT_EQ(source_key(asio::ip::make_address("127.0.0.1")), std::nullopt);
  EXPECT_EQ(source_key(asio::ip::make_address("127.9.9.9")), std::nullopt);
  EXPECT_EQ(source_key(asio::ip::make_address("::1")), std::nullopt);
  EXPECT_EQ(source_key(asio::ip::make_address("2001:db8::1")), std::nullopt);
  EXPECT_EQ(source_key(asio::ip::make_address("192.0.2.77")), (SourceKey{192, 0, 2}));
}

struct BackoffFixture : ::testing::Test {
  InboundBackoffTable table;
  SourceKey key{192, 0, 2};
  const base::Clock::TimePoint t0{std::chrono::hours(1)};
};

TEST_F(BackoffFixture, TwentyFirstErrorEngagesOnceForSixtySeconds) {
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(table.record_error(key, t0 + i * 1ms));
  EXPECT_EQ(table.check(key, t0 + 30ms), Verdict::Pass);
  velt::testing::CapturedOutput capture;
  EXPECT_TRUE(table.record_error(key, t0 + 21ms));
  EXPECT_FALSE(table.record_error(key, t0 + 22ms)) << "no second engagement within the window";
  EXPECT_EQ(capture.err(),
            "warn: per-/24 mixed-inbound backoff engaged for 192.0.2.0/24 (20 classifying errors in 60 s window)\n");
  EXPECT_EQ(table.check(key, t0 + 21ms), Verdict::Refuse);
  EXPECT_EQ(table.check(key, t0 + 21ms + 59s), Verdict::Refuse);
  // The refusal began at 21 ms and its end is exclusive: 59 s later it still holds, at exactly 60
  // s it is over.
  EXPECT_EQ(table.check(key, t0 + 21ms + 60s), Verdict::Pass);
  EXPECT_EQ(table.check(SourceKey{192, 0, 3}, t0 + 22ms), Verdict::Pass) << "other /24s are unaffected";
}

TEST_F(BackoffFixture, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
  for (int i = 0; i < 20; ++i) table.record_error(key, t0);
  // Exactly 60 s after the window began still counts in it: the 21st error engages.
  velt::testing::CapturedOutput quiet;
  EXPECT_TRUE(table.record_error(key, t0 + 60s));

  InboundBackoffTable fresh;
  for (int i = 0; i < 20; ++i) fresh.record_error(key, t0);
  // 61 s later the window restarts and the count is 1: twenty more are needed.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(fresh.record_error(key, t0 + 61s));
  EXPECT_TRUE(fresh.record_error(key, t0 + 61s));
}

TEST_F(BackoffFixture, BusyTablePassesAndDoesNotCount) {
  for (int i = 0; i < 20; ++i) table.record_error(key, t0);
  {
    // The test's own thread holds the mutex, so a table that waited for the lock would not get
    // past the next call.
    std::lock_guard hold(table.mutex());
    EXPECT_FALSE(table.record_error(key, t0)) << "uncounted while busy";
  }
  velt::testing::CapturedOutput quiet;
  // Twenty errors were counted before the lock, so true here shows that this is the 21st and the
  // one before it was dropped.
  EXPECT_TRUE(table.record_error(key, t0));
  std::lock_guard hold(table.mutex());
  // The key is engaged by now, so Pass can only come from the lock being held.
  EXPECT_EQ(table.check(key, t0), Verdict::Pass) << "a busy table lets the connection through";
}

}  // namespace
}  // namespace velt::client
