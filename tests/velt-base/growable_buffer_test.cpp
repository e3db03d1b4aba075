#include "velt/base/growable_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velt::base {
namespace {

// What was written stays as written while the buffer grows past its
// capacity again and again; clear empties it for new contents.
TEST(GrowableBuffer, KeepsWhatWasWrittenAcrossGrowth) {
  GrowableBuffer b;
  EXPECT_EQ(b.size(), 0u);
  Bytes expected;
  for (std::size_t n : {1u, 5u, 100u, 3u, 16405u, 7u, 40000u}) {
    std::uint8_t* at = b.extend(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(expected.size() + i);
    for (std::size_t i = 0; i < n; ++i) expected.push_back(static_cast<std::uint8_t>(expected.size()));
    ASSERT_EQ(b.size(), expected.size());
    EXPECT_TRUE(std::memcmp(b.bytes().data(), expected.data(), expected.size()) == 0) << "after " << n;
  }
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  std::memcpy(b.extend(3), "abc", 3);
  EXPECT_EQ(as_text(b.bytes()), "abc");
}

}  // namespace
}  // namespace velt::base
