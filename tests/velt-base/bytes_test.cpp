/*
 * Checks the byte helpers on small fixed inputs whose results can be worked out by hand. Data
 * written through ByteWriter is taken out as Bytes and read back through ByteReader in the same
 * order, so the two sides check each other. The remaining tests pin down raw big-endian loads and
 * stores, hex digits, error propagation through Result, and what SecretBytes holds after a move or
 * a wipe.
 */
#include "velt/base/bytes.hpp"

#include <array>
#include <utility>

#include <gtest/gtest.h>

#include "velt/base/big_endian.hpp"
#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"

namespace velt::base {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndStopsAtTheEnd) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteReader r(data);
  EXPECT_EQ(r.read_u8(), 0x01);
  EXPECT_EQ(r.read_u16_be(), 0x0203);
  EXPECT_EQ(r.read_u16_le(), 0x0504);
  EXPECT_EQ(r.read_u24_be(), 0x060708u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.read_u16_be().has_value());
  EXPECT_EQ(r.remaining(), 1u) << "a failed read must not move";
  // The reader stands at 8 here, so a check that added the length to the position would wrap to 7
  // and pass against the size of 9.
  EXPECT_FALSE(r.read_bytes(UINT64_MAX).has_value());
  EXPECT_EQ(r.read_u8(), 0x09);
  EXPECT_FALSE(r.read_u8().has_value());
}

TEST(ByteReader, LargeLengthsDoNotWrap) {
  const Bytes data(16, 0xaa);
  ByteReader r(data);
  // Cut to 32 bits this length would be 4, which fits in the 16 bytes.
  EXPECT_FALSE(r.has(std::uint64_t{1} << 32 | 4));
  EXPECT_FALSE(r.skip(std::uint64_t{1} << 63));
  EXPECT_TRUE(r.skip(16));
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, RoundTripsThroughReader) {
  ByteWriter w;
  w.write_u64_be(0x0102030405060708ull);
  w.write_u64_le(0x0102030405060708ull);
  w.write_u32_le(0xdeadbeef);
  w.write_u16_be(0);
  // The writer holds 8 + 8 + 4 + 2 = 22 bytes, so this overwrites the zero placeholder at offset
  // 20.
  w.patch_u16_be(w.size() - 2, 0xbeef);
  Bytes out = w.take();
  ByteReader r(out);
  EXPECT_EQ(r.read_u64_be(), 0x0102030405060708ull);
  EXPECT_EQ(r.read_u64_le(), 0x0102030405060708ull);
  EXPECT_EQ(r.read_u32_le(), 0xdeadbeefu);
  EXPECT_EQ(r.read_u16_be(), 0xbeef);
  EXPECT_EQ(to_hex(Bytes{0x00, 0xff, 0x1a}), "00ff1a");
  EXPECT_EQ(from_hex("00FF1a"), (Bytes{0x00, 0xff, 0x1a}));
  EXPECT_FALSE(from_hex("0g").has_value());
  EXPECT_FALSE(from_hex("abc").has_value());
}

TEST(BigEndian, LoadsAndStoresAtAnyOffset) {
  const Bytes data = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::uint8_t* p = data.data() + 1;  // unaligned on purpose
  EXPECT_EQ(load_u16_be(p), 0x0102);
  EXPECT_EQ(load_u24_be(p), 0x010203u);
  EXPECT_EQ(load_u32_be(p), 0x01020304u);
  EXPECT_EQ(load_u64_be(p), 0x0102030405060708ull);
  EXPECT_EQ(load_u16_be(data.data()), 0xff01) << "no sign spreads from a high byte";

  // The 0xee filler on both sides of the stored value reveals a store that touches a neighbouring
  // byte.
  Bytes out(9, 0xee);
  store_u16_be(out.data() + 1, 0xa1b2);
  EXPECT_EQ(to_hex(out), "eea1b2eeeeeeeeeeee");
  store_u24_be(out.data() + 1, 0x0a0b0c);
  EXPECT_EQ(to_hex(out), "ee0a0b0ceeeeeeeeee");
  store_u32_be(out.data() + 1, 0xdeadbeef);
  EXPECT_EQ(to_hex(out), "eedeadbeefeeeeeeee");
  store_u64_be(out.data() + 1, 0x1122334455667788ull);
  EXPECT_EQ(to_hex(out), "ee1122334455667788");
  static_assert(load_be<std::uint32_t, 3>(std::array<std::uint8_t, 3>{1, 2, 3}.data()) == 0x010203u);
}

TEST(Bytes, HexDigitValues) {
  // The rejected characters include the ASCII neighbours of the accepted ranges, such as '/'
  // before '0' and ':' after '9', where an off-by-one bound would show.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                        {' ', -1}, {'\0', -1}};
  for (const auto& [c, want] : cases) EXPECT_EQ(hex_digit(c), want) << "digit " << int(c);
}

Result<int, std::string> half(int x) {
  if (x % 2) return err(std::string("odd"));
  return x / 2;
}

Result<int, std::string> quarter(int x) {
  // VELT_TRY gives the value or returns the error from quarter: 6 halves to 3, then half(3) fails
  // with "odd".
  int h = VELT_TRY(half(x));
  return VELT_TRY(half(h));
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "odd");
}

TEST(SecretBytes, WipeEmptiesAndMoveLeavesSourceEmpty) {
  SecretBytes s(Bytes{1, 2, 3});
  SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(t.size(), 3u);
  // The clone must own its bytes, since t is wiped before c is read.
  SecretBytes c = t.clone();
  t.wipe();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(c[2], 3);
}

}  // namespace
}  // namespace velt::base
