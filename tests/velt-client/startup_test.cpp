/*
 * Feeds small config texts through the real parse and validate steps and checks what startup
 * derives from them: the summary line, the line for pinned addresses and the fake IP pool. Most
 * expectations therefore cover defaults and normalisation as well as formatting.
 */
#include "velt/client/app/startup.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velt::client {
namespace {

// Goes through parsing and then validation, so callers get the normalised values. EXPECT is used
// because gtest's ASSERT macros can't be used in a function that returns a value. Validation's
// messages are dropped by the empty callback.
RuntimeConfig runtime_from(const std::string& text) {
  auto parsed = parse_client_config(text);
  EXPECT_TRUE(parsed.ok());
  auto validated = validate_client_config(std::move(parsed).value(), [](std::string_view) {});
  EXPECT_TRUE(validated.ok()) << (validated.ok() ? "" : validated.error());
  return std::move(validated).value();
}

// The smallest upstream the tests need. It opens a TOML table, so top-level keys must be put
// before it and further sections after it.
const std::string kUpstream =
    "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:8443\"\nsni = \"s\"\n"
    "uuid = \"00112233445566778899aabbccddeeff\"\n";

TEST(Startup, SummaryLineShowsNormalisedValues) {
  // The text sets none of the printed options, so this pins the defaults together with the order
  // and spelling of the fields. default_upstream comes out as a, the sole upstream.
  EXPECT_EQ(config_summary_line(runtime_from(kUpstream)),
            "velt-client config: native_udp_enabled=false, canonical_session_enabled=false, "
            "native_udp_game_realtime_enabled=false, game_realtime_udp_over_tunnel=false, "
            "game_services_direct_by_default=true, turboplay_requires_explicit_opt_in=true, "
            "game_policy_version=turboplay_reliable_udp_proxy_v22, native_udp_max_payload=1200, "
            "native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
            "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
            "gpu_offload_experimental=false, tun_enabled=false, default_upstream=a");
  const auto tuned = runtime_from(
      "native_udp_enabled = true\ncanonical_session_enabled = true\nnative_udp_max_payload = 0\n"
      "native_udp_oversized_policy = \"drop\"\ngame_p2p_fallback_policy = \"low_ping\"\n"
      "game_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\ngame_p2p_suppress_ttl_secs = 0\n"
      "block_udp_443_quic = true\n" +
      kUpstream +
      "\n[dns]\nlisten = \"127.0.0.1:53\"\n\n[tun]\nenabled = false\n");
  const std::string line = config_summary_line(tuned);
  // Zeros are not treated alike: the three game_p2p values are raised from 0 to 1, while
  // native_udp_max_payload stays 0. The trailing comma makes each match exact, since "packets=1"
  // alone would also match "packets=10".
  for (const char* part : {"native_udp_enabled=true,", "canonical_session_enabled=true,", "native_udp_max_payload=0,",
                           "native_udp_oversized_policy=drop,", "game_p2p_fallback_policy=low_ping,",
                           "game_p2p_no_reply_packets=1,", "game_p2p_no_reply_timeout_ms=1,",
                           "game_p2p_suppress_ttl_secs=1,", "block_udp_443_quic=true,", "tun_enabled=false,"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

TEST(Startup, PinnedLineListsAddressesInOrder) {
  UpstreamConfig u;
  u.id = "a";
  u.pinned_addrs = {*net::parse_socket_addr("192.0.2.10:443"), *net::parse_socket_addr("192.0.2.11:443"),
                    *net::parse_socket_addr("[2001:db8::1]:8443")};
  EXPECT_EQ(pinned_line(u), "upstream `a` pinned to [192.0.2.10:443, 192.0.2.11:443, [2001:db8::1]:8443]");
  // A single address keeps the brackets and has no separator.
  u.pinned_addrs.resize(1);
  EXPECT_EQ(pinned_line(u), "upstream `a` pinned to [192.0.2.10:443]");
}

TEST(Startup, FakeIpPoolFollowsTheDnsSection) {
  // Without a [dns] section the pool still exists, with 65536 entries and a ttl of 30, and its
  // first address is 198.18.0.2.
  auto plain = make_fake_ip_pool(runtime_from(kUpstream));
  EXPECT_EQ(plain->capacity(), 65536u);
  EXPECT_EQ(plain->ttl_secs(), 30u);
  EXPECT_EQ(plain->assign("first.example").to_string(), "198.18.0.2");

  auto sized = make_fake_ip_pool(runtime_from(kUpstream + "\n[dns]\nfake_ip_capacity = 10\nfake_ip_ttl_secs = 7\n"));
  EXPECT_EQ(sized->capacity(), 10u);
  EXPECT_EQ(sized->ttl_secs(), 7u);

  // An oversized request is no config error: validation passes and the pool ends up with 131069
  // entries instead of 1000000.
  auto clamped = make_fake_ip_pool(runtime_from(kUpstream + "\n[dns]\nfake_ip_capacity = 1000000\n"));
  EXPECT_EQ(clamped->capacity(), 131069u);
}

}  // namespace
}  // namespace velt::client
