#include "velt/base/detail/ring_fifo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velt::base::detail {
namespace {

// Every item handed out, in order.
std::vector<std::string> drain(RingFifo<std::string>& ring) {
  std::vector<std::string> out;
  while (!ring.empty()) {
    out.push_back(std::move(ring.front()));
    ring.pop_front();
  }
  return out;
}

// Runs of pushes and pops that wrap the ring around its end and make it grow
// while wrapped, checked against a deque doing the same.
TEST(RingFifo, KeepsTheOrderOfADequeThroughWrapsAndGrowth) {
  struct Step {
    int push;
    int pop;
  };
  const std::vector<std::vector<Step>> runs = {
      {{1, 1}, {1, 0}, {1, 1}},              // never past the first ring
      {{3, 2}, {3, 2}, {3, 2}, {6, 0}},      // wraps, then grows while wrapped
      {{4, 0}, {1, 0}, {8, 5}, {20, 25}},    // grows twice, then empties
      {{5, 5}, {5, 5}, {5, 5}, {1, 1}},      // empty between runs
      {{100, 99}, {3, 1}, {0, 3}, {2, 0}},   // a long run, then a few
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    RingFifo<std::string> ring;
    std::deque<std::string> model;
    int next = 0;
    for (const Step& step : runs[r]) {
      for (int i = 0; i < step.push; ++i, ++next) {
        ring.push_back(std::to_string(next));
        model.push_back(std::to_string(next));
      }
      for (int i = 0; i < step.pop; ++i) {
        ASSERT_FALSE(ring.empty()) << "run " << r;
        EXPECT_EQ(ring.front(), model.front()) << "run " << r;
        ring.pop_front();
        model.pop_front();
      }
      EXPECT_EQ(ring.size(), model.size()) << "run " << r;
    }
    EXPECT_EQ(drain(ring), std::vector<std::string>(model.begin(), model.end())) << "run " << r;
  }
}

TEST(RingFifo, RemovesTheFirstMatchAndKeepsTheRestInOrder) {
  RingFifo<std::string> ring;
  // Wrapped: the first two slots were used and freed before these went in.
  ring.push_back("x");
  ring.push_back("y");
  ring.pop_front();
  ring.pop_front();
  for (const char* s : {"a", "b", "c", "b", "d"}) ring.push_back(s);

  EXPECT_TRUE(ring.remove_first([](const std::string& s) { return s == "b"; }));
  EXPECT_FALSE(ring.remove_first([](const std::string& s) { return s == "z"; }));
  EXPECT_TRUE(ring.remove_first([](const std::string& s) { return s == "d"; }));
  std::vector<std::string> seen;
  ring.for_each([&seen](std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(drain(ring), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(RingFifo, SwapTradesContentsAndEveryItemIsDestroyedOnce) {
  auto alive = std::make_shared<int>(0);
  struct Counted {
    explicit Counted(std::shared_ptr<int> n) : n(std::move(n)) {}
    std::shared_ptr<int> n;
  };
  {
    RingFifo<Counted> a;
    RingFifo<Counted> b;
    for (int i = 0; i < 7; ++i) a.push_back(Counted(alive));
    a.pop_front();
    b.push_back(Counted(alive));
    EXPECT_EQ(alive.use_count(), 1 + 7);
    a.swap(b);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 6u);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace velt::base::detail
