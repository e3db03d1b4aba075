/*
 * Checks how the test peer decides what it accepts: its settings, from command line or TOML text,
 * and the addresses it may use. The command-line cases are one table run through a parameterized
 * test that looks for a fragment of the error message. The TOML test reads a full configuration
 * and then a series of refused ones. The last two tests skip the parsers, fill in PeerOptions
 * directly, and compare each address or target with the documentation-net switch off and on.
 */
#include "peer_options.hpp"
#include "stream_handlers.hpp"

#include <gtest/gtest.h>

namespace velt::peer {
namespace {

// One command line and its expected outcome. The name becomes part of the generated test's name,
// so it must be unique and made of letters and digits.
struct ArgsCase {
  const char* name;
  std::vector<const char*> args;
  const char* error;  // nullptr: accepted
};

class PeerArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(PeerArgs, ParsesOrNamesTheFault) {
  const auto& c = GetParam();
  // The parser gets a program name first, as from main. The vector has no closing null pointer, so
  // argc alone marks the end: the Threads case passes 3 entries.
  std::vector<const char*> argv{"velt-test-upstream"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (c.error) {
    ASSERT_FALSE(r.ok());
    // Only a fragment is compared, so messages can be reworded around it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  } else {
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

// The documentation-net switch is accepted before or after --listen, so the address can only be
// judged once all flags are read. The Host case passes without that switch: a mapping is not held
// to the address rule at parsing, only when a target is looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerArgs,
    ::testing::Values(
        ArgsCase{"Defaults", {}, nullptr},
        ArgsCase{"ListenLoopback", {"--listen", "127.0.0.1:4433"}, nullptr},
        ArgsCase{"ListenIpv6Loopback", {"--listen", "[::1]:4433"}, nullptr},
        ArgsCase{"ListenElsewhere", {"--listen", "192.0.2.1:4433"}, "loopback only"},
        ArgsCase{"ListenDocumentationNet", {"--listen", "203.0.113.10:4433", "--documentation-nets"}, nullptr},
        ArgsCase{"DocumentationNetsBeforeListen", {"--documentation-nets", "--listen", "192.0.2.9:1"}, nullptr},
        ArgsCase{"DocumentationNetsOnlyThose", {"--documentation-nets", "--listen", "10.0.0.1:1"}, "loopback only"},
        ArgsCase{"Host", {"--host", "site.test=198.51.100.10"}, nullptr},
        ArgsCase{"HostWithoutAddress", {"--host", "site.test"}, "NAME=ADDR"},
        ArgsCase{"HostBadAddress", {"--host", "site.test=nowhere"}, "invalid address"},
        ArgsCase{"ListenNoPort", {"--listen", "127.0.0.1"}, "HOST:PORT"},
        ArgsCase{"BadPort", {"--listen", "127.0.0.1:70000"}, "invalid port"},
        ArgsCase{"Reality", {"--mode", "reality"}, nullptr},
        ArgsCase{"BadMode", {"--mode", "plain"}, "unknown mode"},
        ArgsCase{"BadUuid", {"--uuid", "xyz"}, "invalid uuid"},
        ArgsCase{"ShortKey", {"--reality-private-key", "abcd"}, "64 hex digits"},
        ArgsCase{"Fault", {"--fault", "rst-on-open"}, nullptr},
        ArgsCase{"UnknownFault", {"--fault", "explode"}, "unknown fault"},
        ArgsCase{"Threads", {"--threads", "4"}, nullptr},
        ArgsCase{"SpreadStreams", {"--spread-streams"}, nullptr},
        ArgsCase{"ZeroThreads", {"--threads", "0"}, "invalid --threads"},
        ArgsCase{"TooManyThreads", {"--threads", "65"}, "invalid --threads"},
        ArgsCase{"MissingValue", {"--mode"}, "missing value"},
        ArgsCase{"UnknownFlag", {"--frobnicate", "1"}, "unknown flag"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers both uuid spellings, with and without dashes.
TEST(PeerToml, ReadsEveryKeyAndRefusesUnknownOnes) {
  auto r = parse_toml_options(R"(
listen = "127.0.0.1:9000"
mode = "reality"
uuids = ["7d3f1a2b-0c4e-4f6a-9b8c-112233445566", "00112233445566778899aabbccddeeff"]
reality_private_key = "0101010101010101010101010101010101010101010101010101010101010101"
max_skew_secs = 30
caps_flags = 33
threads = 3
spread_streams = true
faults = ["padding", "slow-reader"]
)",
                              {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, 9000);
  EXPECT_EQ(r->mode, TlsMode::Reality);
  ASSERT_EQ(r->uuids.size(), 2u);
  // The last of 16 bytes: 32 hex digits ending in "ff" give 0xff at index 15, which also shows
  // that the list keeps its order.
  EXPECT_EQ(r->uuids[1][15], 0xff);
  EXPECT_EQ(r->reality_private_key[31], 1);
  EXPECT_EQ(r->max_skew_secs, 30u);
  EXPECT_EQ(r->caps_flags, 33u);
  EXPECT_EQ(r->threads, 3u);
  EXPECT_TRUE(r->spread_streams);
  EXPECT_TRUE(r->faults.pad_frames);
  EXPECT_TRUE(r->faults.slow_reader);
  // A fault not listed stays off.
  EXPECT_FALSE(r->faults.rst_on_open);

  auto bad = parse_toml_options("colour = \"blue\"\n", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "config: unknown key `colour`");
  EXPECT_FALSE(parse_toml_options("listen = \"10.0.0.1:1\"\n", {}).ok());
  EXPECT_FALSE(parse_toml_options("threads = 0\n", {}).ok());
  // An integer does not pass for a boolean.
  EXPECT_FALSE(parse_toml_options("spread_streams = 1\n", {}).ok());
  EXPECT_FALSE(parse_toml_options("listen = \"192.0.2.1:1\"\n", {}).ok());
  // The address refused just above is accepted here, although the switch comes after it in the
  // text.
  auto nets = parse_toml_options("listen = \"192.0.2.1:1\"\ndocumentation_nets = true\nhosts = [\"a.test=192.0.2.7\"]\n", {});
  ASSERT_TRUE(nets.ok()) << nets.error();
  ASSERT_EQ(nets->hosts.size(), 1u);
  EXPECT_EQ(nets->hosts[0].first, "a.test");
  EXPECT_EQ(nets->hosts[0].second.to_string(), "192.0.2.7");
}

TEST(PeerAddresses, OnlyLoopbackUnlessDocumentationNetsAreAllowed) {
  struct Case {
    const char* address;
    bool plain;
    bool with_nets;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},      {"::1", true, true},           {"192.0.2.1", false, true},
      {"198.51.100.200", false, true}, {"203.0.113.10", false, true}, {"203.0.114.1", false, false},
      {"192.0.3.1", false, false},    {"10.0.0.1", false, false},    {"2001:db8::1", false, false},
  };
  PeerOptions plain;
  PeerOptions nets;
  nets.documentation_nets = true;
  for (const auto& c : cases) {
    const auto a = asio::ip::make_address(c.address);
    EXPECT_EQ(may_use_address(a, plain), c.plain) << c.address;
    EXPECT_EQ(may_use_address(a, nets), c.with_nets) << c.address;
  }
}

TEST(PeerTargets, NamesFromHostsThenLoopbackOrDocumentationAddresses) {
  PeerOptions plain;
  plain.hosts.emplace_back("site.test", asio::ip::make_address("198.51.100.10"));
  plain.hosts.emplace_back("lo.test", asio::ip::make_address("127.0.0.5"));
  // Copied after the hosts are added, so the two option sets differ only in the switch.
  PeerOptions nets = plain;
  nets.documentation_nets = true;
  struct Case {
    net::TargetAddr target;
    const char* plain;  // nullptr: refused
    const char* with_nets;
  };
  const Case cases[] = {
      {net::TargetAddr::from_domain("localhost"), "127.0.0.1", "127.0.0.1"},
      {net::TargetAddr::from_domain("lo.test"), "127.0.0.5", "127.0.0.5"},
      {net::TargetAddr::from_domain("site.test"), nullptr, "198.51.100.10"},
      {net::TargetAddr::from_domain("other.test"), nullptr, nullptr},
      {net::TargetAddr::ipv4({127, 0, 0, 1}), "127.0.0.1", "127.0.0.1"},
      {net::TargetAddr::ipv4({198, 51, 100, 10}), nullptr, "198.51.100.10"},
      {net::TargetAddr::ipv4({10, 1, 2, 3}), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& [options, want] : {std::pair{&plain, c.plain}, std::pair{&nets, c.with_nets}}) {
      const auto got = reachable_target(c.target, *options);
      if (want) {
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(got->to_string(), want);
      } else {
        // The streamed text is evaluated only on failure, when there is an address to print, so an
        // empty result is never dereferenced.
        EXPECT_FALSE(got.has_value()) << got->to_string();
      }
    }
  }
}

}  // namespace
}  // namespace velt::peer
