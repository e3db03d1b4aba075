#include "velt/base/memory_return.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt::base {
namespace {

// A run of opens (+n) and closes (-n); the closes after which the tracker
// asks for a return, numbered by how many connections were live just after.
struct Case {
  std::string name;
  std::vector<int> steps;
  std::vector<std::size_t> returns_at_live;
};

TEST(BurstTracker, ReturnsWhenABurstOfClosesEnds) {
  const std::vector<Case> cases = {
      {"a thousand close: at half, at half again, and at zero", {1000, -1000}, {500, 244, 0}},
      {"fewer than a burst never return", {255, -255}, {}},
      {"one at a time, many times over, never returns", {1, -1, 1, -1, 1, -1, 1, -1}, {}},
      {"a burst exactly the size returns once, at zero", {256, -256}, {0}},
      {"a burst that only shrinks by a third does not return", {900, -300}, {}},
      {"then closing the rest returns at half, at half again and at zero", {900, -300, -600}, {450, 194, 0}},
      {"new opens in between keep the peak and delay the return", {600, -200, 200, -300, -300}, {300, 44, 0}},
  };
  for (const auto& c : cases) {
    BurstTracker tracker(256);
    std::vector<std::size_t> returns;
    for (int step : c.steps) {
      for (int i = 0; i < (step > 0 ? step : -step); ++i) {
        if (step > 0) {
          tracker.opened();
        } else if (tracker.closed()) {
          returns.push_back(tracker.live());
        }
      }
    }
    EXPECT_EQ(returns, c.returns_at_live) << c.name;
  }
}

TEST(BurstTracker, ReturnsAgainOnlyAfterAnotherBurst) {
  BurstTracker tracker(256);
  for (int i = 0; i < 512; ++i) tracker.opened();
  int returns = 0;
  for (int i = 0; i < 512; ++i) returns += tracker.closed() ? 1 : 0;
  EXPECT_EQ(returns, 2);  // at 256 live, then at zero
  // Steady short connections afterwards: no more returns.
  for (int i = 0; i < 5000; ++i) {
    tracker.opened();
    EXPECT_FALSE(tracker.closed());
  }
}

}  // namespace
}  // namespace velt::base
