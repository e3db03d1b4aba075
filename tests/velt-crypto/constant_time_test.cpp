/*
 * Checks that the comparisons notice a difference at every position and accept equal input,
 * including empty spans.
 */
#include "velt/crypto/constant_time.hpp"

#include <gtest/gtest.h>

#include <array>

namespace velt::crypto {
namespace {

TEST(ConstantTime, Eq16ComparesEveryByte) {
  std::array<std::uint8_t, 16> a{};
  // Reaches 200 at most, so nothing wraps and all 16 bytes differ.
  for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(i * 13 + 5);
  EXPECT_TRUE(ct_eq_16(a, a));
  for (std::size_t i = 0; i < 16; ++i) {
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      auto b = a;
      // One flipped bit at a time, 128 in all, so a skipped byte or masked bit would show.
      b[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(ct_eq_16(a, b)) << "byte " << i << " bit " << int(bit);
    }
  }
  std::array<std::uint8_t, 16> zeros{}, ones{};
  ones.fill(0xff);
  EXPECT_FALSE(ct_eq_16(zeros, ones));
  EXPECT_TRUE(ct_eq_16(zeros, zeros));
}

TEST(ConstantTime, EqAnyLength) {
  const std::array<std::uint8_t, 3> a{1, 2, 3}, b{1, 2, 4};
  const std::array<std::uint8_t, 2> c{1, 2};
  EXPECT_TRUE(ct_eq(a, a));
  EXPECT_FALSE(ct_eq(a, b));
  // A shared prefix is not enough: different lengths compare unequal.
  EXPECT_FALSE(ct_eq(a, c));
  EXPECT_TRUE(ct_eq(std::span<const std::uint8_t>{}, std::span<const std::uint8_t>{}));
}

}  // namespace
}  // namespace velt::crypto
