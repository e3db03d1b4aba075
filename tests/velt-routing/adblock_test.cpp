/*
 * Checks how binary hash files are read: the byte reader appends 8-byte little-endian values to a
 * vector, and the file loader merges several files into one sorted list or stops at the first
 * failure. Inputs are built with le64.
 */
#include "velt/routing/adblock.hpp"

#include <gtest/gtest.h>

#include "routing_fixtures.hpp"

namespace velt::routing {
namespace {

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  // Lowest byte first whatever the host's byte order: 0x0102030405060708 starts with 0x08 and ends
  // with 0x01.
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(AdblockHashes, ReadsLittleEndianValuesFromBytes) {
  // The 42 already present shows that reading appends and does not replace.
  std::vector<std::uint64_t> out{42};
  const std::string bytes = le64(0x0102030405060708ull) + le64(0xffffffffffffffffull);
  ASSERT_TRUE(read_adblock_hashes(base::as_bytes(bytes), out));
  EXPECT_EQ(out, (std::vector<std::uint64_t>{42, 0x0102030405060708ull, 0xffffffffffffffffull}));

  // 12 and 15 hold one whole value and a remainder, so storing before checking the length would
  // show in the size below.
  for (const std::size_t len : {1u, 7u, 12u, 15u}) {
    const std::string odd(len, '\x01');
    auto r = read_adblock_hashes(base::as_bytes(odd), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid length " + std::to_string(len) + " (must be a multiple of 8)");
  }
  EXPECT_EQ(out.size(), 3u) << "a failed read adds nothing";
}

TEST(AdblockHashes, MergesFilesSortedWithoutRepeats) {
  testing::TempDir dir;
  const auto a = dir.write("a.bin", le64(9) + le64(3) + le64(9));
  const auto b = dir.write("b.bin", le64(3) + le64(1));
  const auto empty = dir.write("empty.bin", "");
  auto r = load_adblock_hashes({a, empty, b});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{1, 3, 9}));
}

TEST(AdblockHashes, FirstFailingFileStopsTheLoad) {
  testing::TempDir dir;
  const auto good = dir.write("good.bin", le64(1));
  const auto bad = dir.write("bad.bin", std::string(12, 'x'));
  const auto missing = dir.path() / "missing.bin";

  // Both orders are tried, because the order of the arguments decides which failure is reported.
  auto r = load_adblock_hashes({good, bad, missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, bad);
  EXPECT_EQ(r.error().reason, "invalid length 12 (must be a multiple of 8)");

  r = load_adblock_hashes({good, missing, bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, missing);
  EXPECT_EQ(r.error().reason, velt::testing::not_found_display());
}

}  // namespace
}  // namespace velt::routing
