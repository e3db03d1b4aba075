/*
 * Checks siphash24 against fixed digests, then checks that its result changes with both the key
 * and the text. KeyedHash must give the same digest as siphash24 under the one process-wide key,
 * which has to stay put while the process runs: a table keyed by it could not find its entries
 * again if the key changed.
 */
#include "velt/base/keyed_hash.hpp"

#include <set>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace velt::base {
namespace {

TEST(SipHash24, ReferenceVectors) {
  // Key 00..0f; messages 00, 00 01, ... (the published SipHash-2-4 vectors).
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  EXPECT_EQ(siphash24(key, message), 0x726fdb47dd0e0e31ull);
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(key, message), 0xa129ca6149be45e5ull);
  message.push_back(15);
  message.push_back(16);
  message.push_back(17);
  message.push_back(18);
  // The first eight bytes are still 00 to 07, so the bytes 15 to 18 just appended play no part.
  EXPECT_EQ(siphash24(key, message.substr(0, 8)), 0x93f5f5799a932462ull);
}

TEST(KeyedHash, DependsOnTheKey) {
  const SipKey a{1, 2}, b{1, 3};
  std::set<std::uint64_t> seen;
  for (const char* s : {"a.test", "b.test", ""}) {
    EXPECT_NE(siphash24(a, s), siphash24(b, s)) << s;
    seen.insert(siphash24(a, s));
  }
  EXPECT_EQ(seen.size(), 3u);
  // The process key is drawn once and stays.
  EXPECT_EQ(&process_hash_key(), &process_hash_key());
  EXPECT_NE(process_hash_key(), (SipKey{0, 0}));
  EXPECT_EQ(KeyedHash{}(std::string_view("x.test")), static_cast<std::size_t>(siphash24(process_hash_key(), "x.test")));
  std::unordered_map<std::string, int, KeyedHash, std::equal_to<>> table{{"x.test", 1}};
  EXPECT_EQ(table.at("x.test"), 1);
}

}  // namespace
}  // namespace velt::base
