/*
 * Checks that a scoped random source takes over random_fill while it lives and that a source
 * reporting failure ends the process.
 */
#include "velt/crypto/random.hpp"

#include <gtest/gtest.h>

#include "velt/base/bytes.hpp"

namespace velt::crypto {
namespace {

// Reports failure without touching the buffer, so a caller that carried on would use bytes that
// were never drawn.
class FailingRandom : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};

TEST(Random, ScopedSourceReplacesAndRestores) {
  base::Bytes a(16), b(16);
  {
    DeterministicRandom rng(1);
    ScopedRandomSource scope(rng);
    random_fill(a);
    EXPECT_EQ(rng.draw_sizes(), (std::vector<std::size_t>{16}));
  }
  // The same seed replays the same bytes, which shows that a came from rng.
  DeterministicRandom again(1);
  again.fill(b);
  EXPECT_EQ(a, b);
  // Back on the system source: two draws differ.
  random_fill(a);
  random_fill(b);
  EXPECT_NE(a, b);
}

TEST(RandomDeathTest, FailingSourceStopsTheProcess) {
  EXPECT_DEATH(
      {
        FailingRandom bad;
        ScopedRandomSource scope(bad);
        base::Bytes x(8);
        random_fill(x);
      },
      "Error: random number generator failure");
}

}  // namespace
}  // namespace velt::crypto
