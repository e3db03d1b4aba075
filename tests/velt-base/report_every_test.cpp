#include "velt/base/report_every.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velt::base {
namespace {

using namespace std::chrono_literals;

// The first event is reported at once; then at most one report per
// interval, carrying every event since the last report; an instant before
// the last report counts as too soon.
TEST(ReportEvery, FirstAtOnceThenOnePerIntervalWithTheCountSinceTheLast) {
  ManualClock clock;
  ReportEvery every(10s);
  const auto t0 = clock.now();
  struct Step {
    Clock::Duration at;
    std::optional<std::uint64_t> reported;
  };
  const std::vector<Step> steps{
      {0s, 1},                         // the first: at once
      {1s, std::nullopt},              // too soon
      {9s, std::nullopt},              // still too soon
      {10s, 3},                        // due: this one and the two held back
      {15s, std::nullopt},             //
      {19'999ms, std::nullopt},        // a moment short of the interval
      {20s, 3},                        //
      {5s, std::nullopt},              // before the last report
      {31s, 2},                        //
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(every.record(t0 + steps[i].at), steps[i].reported) << "step " << i;
  }
}

}  // namespace
}  // namespace velt::base
