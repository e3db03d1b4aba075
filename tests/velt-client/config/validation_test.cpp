// Validation of the configuration record: one row per rule message, the
// order of the rules, the warnings and the normalisations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/client/config/client_config.hpp"
#include "velt/client/config/runtime_config.hpp"

namespace velt::client {
namespace {

// The text ends inside the [[upstreams]] table. Top-level keys must therefore be put before it,
// and [dns], [tun] or [routing] after it; a bare key appended here would become a member of the
// upstream.
const std::string kUp = "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:8443\"\nsni = \"s\"\nuuid = \"u\"\n";
// These are top-level keys, so this text has to come before the first table header of a document.
const std::string kLegacy = "server = \"127.0.0.1\"\nsni = \"s\"\nuuid = \"u\"\n";
const std::string kLegacyWarning =
    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit "
    "upstream `default`.  Migrate to the [[upstreams]] array.";
const std::string kKey64 = std::string(64, 'a');

// `id` is pasted into a quoted TOML string, so a quote or backslash in it must already be escaped.
// `extra` lands in the same upstream table and needs its own line ends.
std::string upstream(const std::string& id, const std::string& extra = "") {
  return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"127.0.0.1:1\"\nsni = \"s\"\nuuid = \"u\"\n" +
         extra;
}

// An upstream `r` in reality mode with nothing else that mode needs; `extra` supplies the
// masquerade domain and the key, or leaves them out to provoke a failure.
std::string reality(const std::string& extra) { return upstream("r", "mode = \"reality\"\n" + extra); }

// `listen` is put in quotes here, but `servers` is TOML array text and must bring its own brackets
// and quotes. `tun_extra` ends up in [tun] because that table is the last one opened.
std::string vpn(const std::string& listen, const std::string& servers,
                const std::string& tun_extra = "") {
  return kUp + "[dns]\nlisten = \"" + listen + "\"\n[tun]\nenabled = true\ndns_servers = " +
         servers + "\n" + tun_extra;
}

// The warnings stand beside the result, not inside it, because they have to be seen when
// validation fails as well.
struct Outcome {
  std::vector<std::string> warnings;
  base::Result<RuntimeConfig, std::string> result;
};

// Runs the reader and then the validation, collecting warnings in the order they are raised. Text
// that the reader refuses is recorded as a test failure, and a default ClientConfig goes on in its
// place so that an Outcome can still be returned.
Outcome validate(const std::string& toml) {
  auto cfg = parse_client_config(toml);
  EXPECT_TRUE(cfg.ok()) << toml << (cfg.ok() ? "" : cfg.error().message);
  std::vector<std::string> warnings;
  // The callback copies each warning into a string of its own, so nothing depends on how long the
  // passed view stays valid.
  auto r = validate_client_config(cfg.ok() ? std::move(cfg).value() : ClientConfig{},
                                  [&](std::string_view w) { warnings.emplace_back(w); });
  return {std::move(warnings), std::move(r)};
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `message` and `warnings` are compared whole, and an empty list means that no
// warning may appear.
struct FailRow {
  const char* name;
  std::string toml;
  std::string message;
  std::vector<std::string> warnings;
};

// Some rows break two rules to pin which one reports. `duplicate_before_legacy` expects no warning
// because duplicates are found before the legacy fields are lowered, and `pool_max_zero` names the
// maximum although the minimum of 5 exceeds it too. `verify_cert` alone does not count as a legacy
// upstream. In `vpn_g_family`, `::1` passes the loopback rule but is not the listen address
// 127.0.0.1. The table is built from the strings above at start-up, so those must stay defined
// before it.
const std::vector<FailRow> kFailures = {
    // rule 2
    {"duplicate_id", upstream("a") + upstream("b") + upstream("a"), "duplicate upstream id `a`", {}},
    {"duplicate_before_legacy", kLegacy + upstream("a") + upstream("a"), "duplicate upstream id `a`",
     {}},
    // rule 3
    {"no_upstreams", "", "config: no upstreams configured.  Add at least one `[[upstreams]]` or "
                         "supply legacy `server`/`sni`/`uuid` fields", {}},
    {"verify_cert_alone", "verify_cert = true\n",
     "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
     "`server`/`sni`/`uuid` fields",
     {}},
    {"legacy_no_server", "sni = \"s\"\nuuid = \"u\"\n",
     "legacy config: `server` is required when sni/uuid are set", {kLegacyWarning}},
    {"legacy_no_sni", "server = \"x\"\nuuid = \"u\"\n",
     "legacy config: `sni` is required when server is set", {kLegacyWarning}},
    {"legacy_no_uuid", "server = \"x\"\nsni = \"s\"\n",
     "legacy config: `uuid` is required when server is set", {kLegacyWarning}},
    {"legacy_default_declared", kLegacy + upstream("default"),
     "config: legacy single-upstream fields are set but `default` is also declared in "
     "[[upstreams]] \xE2\x80\x94 drop the legacy fields",
     {kLegacyWarning}},
    // rule 4
    {"pick_one_with_legacy", kLegacy + upstream("a"),
     "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
     "[\"default\", \"a\"]",
     {kLegacyWarning}},
    {"pick_one_escaped", upstream("x\\\"y") + upstream("b\\\\"),
     "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
     "[\"x\\\"y\", \"b\\\\\"]",
     {}},
    {"default_unknown", "default_upstream = \"z\"\n" + kUp,
     "config: default_upstream `z` is not in [[upstreams]]", {}},
    // rule 5
    {"reality_no_masquerade", reality(""),
     "upstream `r`: mode = \"reality\" requires `masquerade_domain`", {}},
    {"reality_empty_masquerade", reality("masquerade_domain = \"\"\n"),
     "upstream `r`: mode = \"reality\" requires `masquerade_domain`", {}},
    {"reality_no_key", reality("masquerade_domain = \"m\"\n"),
     "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 chars", {}},
    {"reality_short_key", reality("masquerade_domain = \"m\"\nreality_public_key = \"" +
                                  std::string(63, 'a') + "\"\n"),
     "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 63 chars", {}},
    {"reality_multibyte_key", reality("masquerade_domain = \"m\"\nreality_public_key = \"" +
                                      std::string(62, 'a') + "\xC3\xA9\"\n"),
     "upstream `r`: `reality_public_key` is not valid hex", {}},  // 63 characters, 64 bytes
    {"reality_not_hex", reality("masquerade_domain = \"m\"\nreality_public_key = \"" +
                                std::string(63, 'a') + "g\"\n"),
     "upstream `r`: `reality_public_key` is not valid hex", {}},
    {"mode_capital", upstream("a", "mode = \"Reality\"\n"),
     "upstream `a`: unknown mode `Reality`; expected \"standard\" or \"reality\"", {}},
    {"mode_legacy_second", kLegacy + "default_upstream = \"default\"\n" +
                               upstream("b", "mode = \"x\"\n"),
     "upstream `b`: unknown mode `x`; expected \"standard\" or \"reality\"", {kLegacyWarning}},
    // rule 6
    {"pool_max_zero", "pool_max_size = 0\npool_min_size = 5\n" + kUp, "pool_max_size must be >= 1",
     {}},
    {"pool_min_above_max", "pool_max_size = 2\npool_min_size = 3\n" + kUp,
     "pool_min_size cannot exceed pool_max_size", {}},
    {"streams_zero", "pool_max_streams_per_conn = 0\n" + kUp,
     "pool_max_streams_per_conn must be in 1..=256", {}},
    {"streams_257", "pool_max_streams_per_conn = 257\n" + kUp,
     "pool_max_streams_per_conn must be in 1..=256", {}},
    {"streams_canonical", "pool_max_streams_per_conn = 1\ncanonical_session_enabled = true\n" + kUp,
     "canonical_session_enabled requires pool_max_streams_per_conn >= 2 because one mux slot is "
     "reserved for the canonical session",
     {}},
    {"idle_zero", "pool_idle_timeout_secs = 0\n" + kUp, "pool_idle_timeout_secs must be >= 1", {}},
    // rule 7
    {"fallback_unknown", "fallback_upstream = \"b\"\n" + kUp,
     "config: fallback_upstream `b` is not in [[upstreams]]", {}},
    // rule 8
    {"vpn_a_no_dns", kUp + "[tun]\nenabled = true\n",
     "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally", {}},
    {"vpn_b_listen", vpn("localhost:53", "[\"127.0.0.1\"]"),
     "config: dns.listen is not a valid socket address: invalid socket address syntax", {}},
    {"vpn_c_port", vpn("127.0.0.1:5353", "[\"127.0.0.1\"]"),
     "config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; Windows "
     "adapter DNS cannot specify a custom port",
     {}},
    {"vpn_d_loopback", vpn("0.0.0.0:53", "[\"127.0.0.1\"]"),
     "config: [tun].enabled = true requires dns.listen on loopback, got `0.0.0.0:53`", {}},
    {"vpn_d_mapped", vpn("[::ffff:127.0.0.1]:53", "[\"127.0.0.1\"]"),
     "config: [tun].enabled = true requires dns.listen on loopback, got `[::ffff:127.0.0.1]:53`",
     {}},
    {"vpn_e_empty", vpn("127.0.0.1:53", "[]"),
     "config: [tun].dns_servers must contain the local DNS listener IP", {}},
    {"vpn_f_leak", vpn("127.0.0.1:53", "[\"127.0.0.1\", \"192.0.2.1\"]"),
     "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks", {}},
    {"vpn_g_other_ip", vpn("127.0.0.2:53", "[\"127.0.0.1\"]"),
     "config: [tun].dns_servers must include dns.listen IP `127.0.0.2`", {}},
    {"vpn_g_family", vpn("127.0.0.1:53", "[\"::1\"]"),
     "config: [tun].dns_servers must include dns.listen IP `127.0.0.1`", {}},
    {"vpn_interface_empty", vpn("127.0.0.1:53", "[\"127.0.0.1\"]", "interface_name = \"\"\n"),
     "config: [tun].interface_name must be non-empty and use only letters, digits, blanks, `_`, "
     "`-` and `.`",
     {}},
    {"vpn_interface_quote", vpn("127.0.0.1:53", "[\"127.0.0.1\"]", "interface_name = \"a\\\" & b\"\n"),
     "config: [tun].interface_name must be non-empty and use only letters, digits, blanks, `_`, "
     "`-` and `.`",
     {}},
    // warnings stay when a later rule fails
    {"listen_warning_then_failure", "socks5_listen = \"127.0.0.1:1081\"\n",
     "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
     "`server`/`sni`/`uuid` fields",
     {"warn: `socks5_listen` is deprecated; using 127.0.0.1:1081 as the unified port. Migrate to "
      "`mixed_listen` in the next config update."}},
};

class ValidationFailures : public ::testing::TestWithParam<FailRow> {};

// Comparing the entire list also catches a warning that is repeated, out of order or not expected.
TEST_P(ValidationFailures, MessageAndWarnings) {
  const auto& row = GetParam();
  auto out = validate(row.toml);
  ASSERT_FALSE(out.result.ok()) << row.toml;
  EXPECT_EQ(out.result.error(), row.message);
  EXPECT_EQ(out.warnings, row.warnings);
}

// The generator makes the row name the suffix of the test, so a failure reads
// `MessageAndWarnings/duplicate_id` in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, ValidationFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Validation, ListenAddressResolution) {
  struct Row {
    std::string toml;
    std::string addr;
    std::vector<std::string> warnings;
  };
  // With both old keys set, port 7 from `socks5_listen` wins over port 8, and the only warning is
  // the one for `socks5_listen`. Once `mixed_listen` is set, a single warning covers both old keys
  // and their addresses are ignored.
  const std::vector<Row> rows = {
      {kUp, "127.0.0.1:1080", {}},
      {"mixed_listen = \"[::1]:9\"\n" + kUp, "[::1]:9", {}},
      {"mixed_listen = \"127.0.0.1:9\"\nhttp_proxy_listen = \"127.0.0.1:8\"\n" + kUp,
       "127.0.0.1:9",
       {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"}},
      {"socks5_listen = \"127.0.0.1:7\"\nhttp_proxy_listen = \"127.0.0.1:8\"\n" + kUp,
       "127.0.0.1:7",
       {"warn: `socks5_listen` is deprecated; using 127.0.0.1:7 as the unified port. Migrate to "
        "`mixed_listen` in the next config update."}},
      {"http_proxy_listen = \"[::1]:8\"\n" + kUp, "[::1]:8",
       {"warn: `http_proxy_listen` is deprecated; using [::1]:8 as the unified port. Migrate to "
        "`mixed_listen` in the next config update."}},
  };
  for (const auto& row : rows) {
    auto out = validate(row.toml);
    ASSERT_TRUE(out.result.ok()) << row.toml << out.result.error();
    EXPECT_EQ(out.result->mixed_listen_addr.to_string(), row.addr);
    EXPECT_EQ(out.warnings, row.warnings);
  }
}

TEST(Validation, PassingBoundaries) {
  // These values sit just inside limits whose other side is in kFailures: 1 and 256 streams pass
  // where 0 and 257 fail, and the canonical session passes with 2 where 1 fails. The key is 64 hex
  // digits, 32 `A` and 32 `9`, so capitals count as hex. The rows with an empty interface name and
  // a malformed dns.listen pass because the [tun] and [dns] rules apply only while [tun] is
  // enabled.
  const std::vector<std::string> rows = {
      "pool_max_streams_per_conn = 1\n" + kUp,
      "pool_max_streams_per_conn = 256\n" + kUp,
      "pool_max_streams_per_conn = 2\ncanonical_session_enabled = true\n" + kUp,
      "pool_min_size = 0\npool_max_size = 1\nzero_rtt_max = 0\n" + kUp,
      "default_upstream = \"r\"\nfallback_upstream = \"r\"\n" + kUp +
          reality("masquerade_domain = \"m\"\nreality_public_key = \"" + std::string(32, 'A') +
                  std::string(32, '9') + "\"\n"),
      kUp + "[tun]\nenabled = false\ninterface_name = \"\"\n",
      vpn("[::1]:53", "[\"::1\"]"),
      vpn("127.0.0.1:53", "[\"127.0.0.1\"]", "interface_name = \"Tide water_1.x-y\"\n"),
      kUp + "[dns]\nlisten = \"not an address\"\n",
  };
  for (const auto& toml : rows) {
    auto out = validate(toml);
    EXPECT_TRUE(out.result.ok()) << toml << (out.result.ok() ? "" : out.result.error());
  }
}

// The legacy fields become an upstream `default` placed ahead of the declared ones, so positions
// in `upstreams` shift by one when they are present.
TEST(Validation, LegacyUpstreamIsInsertedFirst) {
  // With two upstreams in the result, `default_upstream` has to be given, or validation would stop
  // and ask for a choice.
  auto out = validate(kLegacy + "verify_cert = true\ndefault_upstream = \"a\"\n" + kUp);
  ASSERT_TRUE(out.result.ok()) << out.result.error();
  const auto& rc = out.result.value();
  // Four legacy keys are set, yet the warning comes once.
  EXPECT_EQ(out.warnings, std::vector<std::string>{kLegacyWarning});
  EXPECT_EQ(rc.upstream_ids(), (std::vector<std::string>{"default", "a"}));
  const auto& legacy = rc.upstreams[0];
  EXPECT_EQ(legacy.server, "127.0.0.1");
  EXPECT_EQ(legacy.sni, "s");
  EXPECT_EQ(legacy.uuid, "u");
  EXPECT_TRUE(legacy.verify_cert);
  EXPECT_EQ(legacy.mode, "standard");
  // Settings with no legacy counterpart must stay unset in the lowered upstream.
  EXPECT_FALSE(legacy.masquerade_domain || legacy.reality_public_key || legacy.trusted_cert_der_path);
  // An explicit choice wins over the inserted upstream, though that one comes first.
  EXPECT_EQ(rc.default_upstream, "a");

  // A single upstream needs no `default_upstream`; its own id is filled in.
  auto only = validate(kLegacy);
  ASSERT_TRUE(only.result.ok());
  EXPECT_EQ(only.result->default_upstream, "default");
  // Without the key, certificate verification is off for the lowered upstream.
  EXPECT_FALSE(only.result->upstreams[0].verify_cert);
}

TEST(Validation, Normalisation) {
  // Five names give three. " Game.EXE " is trimmed and lowered to "game.exe", which merges with
  // the third entry, and the empty one is dropped. The spaces around Other.exe are U+3000 and
  // U+00A0, so trimming goes beyond ASCII blanks. Lowering does not: the capital E with acute
  // accent stays while the X after it becomes x.
  auto out = validate("game_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\n"
                      "game_p2p_suppress_ttl_secs = 0\nsession_rotation_secs = 0\n"
                      "turboplay_process_names = [\" Game.EXE \", \"\", \"game.exe\", "
                      "\"\xE3\x80\x80Other.exe\xC2\xA0\", \"\xC3\x89X.exe\"]\n" + kUp);
  ASSERT_TRUE(out.result.ok());
  const auto& rc = out.result.value();
  // Zero is raised to the smallest usable value, 1, in the packet count and both durations.
  EXPECT_EQ(rc.game_p2p_no_reply_packets, 1u);
  EXPECT_EQ(rc.game_p2p_no_reply_timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(rc.game_p2p_suppress_ttl, std::chrono::seconds(1));
  // Zero has another meaning here: the value becomes absent and is not raised to 1.
  EXPECT_FALSE(rc.session_rotation_secs.has_value());
  EXPECT_EQ(rc.turboplay_process_names,
            (std::set<std::string>{"game.exe", "other.exe", "\xC3\x89x.exe"}));

  // Values other than zero pass through unchanged, and the suppression time left out of this text
  // takes its default of 60 seconds.
  auto kept = validate("session_rotation_secs = 7\ngame_p2p_no_reply_timeout_ms = 250\n" + kUp);
  ASSERT_TRUE(kept.result.ok());
  EXPECT_EQ(kept.result->session_rotation_secs, 7u);
  EXPECT_EQ(kept.result->game_p2p_no_reply_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(kept.result->game_p2p_suppress_ttl, std::chrono::seconds(60));
}

// Durations in nanoseconds are commonly held in a signed 64-bit count, so the largest TOML
// integer, taken as seconds or milliseconds, would overflow on conversion. The values must be
// capped before that.
TEST(Validation, DurationsSaturate) {
  auto out = validate("game_p2p_no_reply_timeout_ms = 9223372036854775807\n"
                            "game_p2p_suppress_ttl_secs = 9223372036854775807\n" + kUp);
  ASSERT_TRUE(out.result.ok());
  const auto& rc = out.result.value();
  // Still convertible to nanoseconds and addable to a steady-clock instant.
  const auto ns_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(rc.game_p2p_no_reply_timeout);
  // A count that had wrapped round would show up as zero or negative here.
  const auto ns_ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(rc.game_p2p_suppress_ttl);
  EXPECT_GT(ns_timeout.count(), 0);
  EXPECT_GT(ns_ttl.count(), 0);
  // 9223372036 is the largest whole number of seconds whose nanoseconds fit in a signed 64-bit
  // integer, so the largest input must give the same result as this one.
  EXPECT_EQ(saturating_seconds(UINT64_MAX), saturating_seconds(9223372036));
  EXPECT_EQ(saturating_seconds(5), std::chrono::seconds(5));
  // The same limit in milliseconds: 9223372036854 times 1000000 still fits, one more does not.
  EXPECT_EQ(saturating_millis(UINT64_MAX), std::chrono::milliseconds(9223372036854));
}

// A capacity above the range is lowered without an error, while 1000 is kept. Neither text has a
// [tun] section, so the clamp does not depend on it.
TEST(Validation, FakeIpCapacityIsClampedToTheRange) {
  auto big = validate(kUp + "[dns]\nfake_ip_capacity = 200000\n");
  ASSERT_TRUE(big.result.ok());
  EXPECT_EQ(big.result->dns->fake_ip_capacity, kFakeIpRangeCapacity);
  auto small = validate(kUp + "[dns]\nfake_ip_capacity = 1000\n");
  ASSERT_TRUE(small.result.ok());
  EXPECT_EQ(small.result->dns->fake_ip_capacity, 1000u);
}

TEST(Validation, SectionsAreCarried) {
  // The array form of an action is accepted as well as the table form, its first element being the
  // kind.
  auto out = validate(kUp + "[routing]\ndefault_action = [\"direct\"]\n[tun]\nmtu = 1400\n");
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->routing->default_action.kind, "direct");
  EXPECT_EQ(out.result->tun->mtu, 1400u);
  // A section missing from the text stays absent in the result and is not filled with defaults.
  EXPECT_FALSE(out.result->dns.has_value());
  // The same sentence is expected in the `vpn_a_no_dns` row, so the function and the validation
  // have to change together.
  EXPECT_EQ(tun_requires_dns_error(),
            "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally");
}

}  // namespace
}  // namespace velt::client
