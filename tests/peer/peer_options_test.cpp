#include "peer_options.hpp"

#include <gtest/gtest.h>

namespace velt::peer {
namespace {

struct ArgsCase {
  const char* name;
  std::vector<const char*> args;
  const char* error;  // nullptr: accepted
};

class PeerArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(PeerArgs, ParsesOrNamesTheFault) {
  const auto& c = GetParam();
  std::vector<const char*> argv{"velt-test-upstream"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  } else {
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerArgs,
    ::testing::Values(
        ArgsCase{"Defaults", {}, nullptr},
        ArgsCase{"ListenLoopback", {"--listen", "127.0.0.1:4433"}, nullptr},
        ArgsCase{"ListenIpv6Loopback", {"--listen", "[::1]:4433"}, nullptr},
        ArgsCase{"ListenElsewhere", {"--listen", "192.0.2.1:4433"}, "loopback only"},
        ArgsCase{"ListenNoPort", {"--listen", "127.0.0.1"}, "HOST:PORT"},
        ArgsCase{"BadPort", {"--listen", "127.0.0.1:70000"}, "invalid port"},
        ArgsCase{"Reality", {"--mode", "reality"}, nullptr},
        ArgsCase{"BadMode", {"--mode", "plain"}, "unknown mode"},
        ArgsCase{"BadUuid", {"--uuid", "xyz"}, "invalid uuid"},
        ArgsCase{"ShortKey", {"--reality-private-key", "abcd"}, "64 hex digits"},
        ArgsCase{"Fault", {"--fault", "rst-on-open"}, nullptr},
        ArgsCase{"UnknownFault", {"--fault", "explode"}, "unknown fault"},
        ArgsCase{"MissingValue", {"--mode"}, "missing value"},
        ArgsCase{"UnknownFlag", {"--frobnicate", "1"}, "unknown flag"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerToml, ReadsEveryKeyAndRefusesUnknownOnes) {
  auto r = parse_toml_options(R"(
listen = "127.0.0.1:9000"
mode = "reality"
uuids = ["7d3f1a2b-0c4e-4f6a-9b8c-112233445566", "00112233445566778899aabbccddeeff"]
reality_private_key = "0101010101010101010101010101010101010101010101010101010101010101"
max_skew_secs = 30
caps_flags = 33
faults = ["padding", "slow-reader"]
)",
                              {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, 9000);
  EXPECT_EQ(r->mode, TlsMode::Reality);
  ASSERT_EQ(r->uuids.size(), 2u);
  EXPECT_EQ(r->uuids[1][15], 0xff);
  EXPECT_EQ(r->reality_private_key[31], 1);
  EXPECT_EQ(r->max_skew_secs, 30u);
  EXPECT_EQ(r->caps_flags, 33u);
  EXPECT_TRUE(r->faults.pad_frames);
  EXPECT_TRUE(r->faults.slow_reader);
  EXPECT_FALSE(r->faults.rst_on_open);

  auto bad = parse_toml_options("colour = \"blue\"\n", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "config: unknown key `colour`");
  EXPECT_FALSE(parse_toml_options("listen = \"10.0.0.1:1\"\n", {}).ok());
}

}  // namespace
}  // namespace velt::peer
