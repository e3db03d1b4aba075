// Reading the configuration file into ClientConfig: every reader message,
// its key path, and the byte range of the fault (slicing the file at the
// reported range must give exactly the offending text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/client/config/client_config.hpp"

namespace velt::client {
namespace {

// One faulty configuration and everything the reader must report about it. Each document leads to
// a single reported error even where it holds several faults, so a row can also pin which fault
// wins.
struct ErrorCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string toml;
  // Compared as a whole string. "invalid type" is for a value of the wrong kind, such as 1.5 for
  // an integer, and "invalid value" for an integer outside the field's range, such as 70000 for a
  // u16. In "invalid length" the number need not be the array's length: a positional rule with
  // three elements reports 7, a place that has no element.
  std::string message;
  // Key names from the top level down to the fault. List positions are left out, so a bad
  // verify_cert in the second upstream gives {"upstreams", "verify_cert"}. An unknown or missing
  // key is not part of the path; the path then stops at the table concerned, and is empty at the
  // top level.
  std::vector<std::string> keys;
  // Source text as written, not the value as the message prints it: 2e3 is sliced as "2e3" while
  // the message says `2000.0`. Strings keep their quotes. For an unknown key it is the key alone;
  // for a missing key it is the table's header, or its braces when the table is inline.
  std::string slice;  // the text at the reported byte range
};

// The names stand in the order the reader prints them, and messages are compared whole, so adding,
// renaming or moving a top-level key means the same edit here. Lists of three or more names start
// with "one of"; a list of two, such as `kind` or `upstream`, does not.
const std::string kClientKeys =
    "one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, `server`, `sni`, `uuid`, "
    "`verify_cert`, `default_upstream`, `fallback_upstream`, `upstreams`, `zero_rtt_max`, "
    "`pool_min_size`, `pool_max_size`, `pool_max_streams_per_conn`, `pool_idle_timeout_secs`, "
    "`session_rotation_secs`, `block_udp_443_quic`, `native_udp_enabled`, "
    "`canonical_session_enabled`, `native_udp_max_payload`, `native_udp_oversized_policy`, "
    "`game_p2p_fallback_policy`, `game_p2p_no_reply_packets`, `game_p2p_no_reply_timeout_ms`, "
    "`game_p2p_suppress_ttl_secs`, `game_services_direct_by_default`, "
    "`turboplay_requires_explicit_opt_in`, `native_udp_game_realtime_enabled`, "
    "`game_realtime_udp_over_tunnel`, `native_udp_duplicate_realtime`, "
    "`turboplay_process_names`, `gpu_offload_experimental`, `routing`, `dns`, `tun`";
// `pinned_addrs` is absent although UpstreamConfig has such a member: it cannot be set from the
// file, and the upstream_pinned_addrs row checks that the reader refuses it as unknown.
const std::string kUpstreamKeys =
    "one of `id`, `server`, `sni`, `uuid`, `verify_cert`, `mode`, `masquerade_domain`, "
    "`reality_public_key`, `trusted_cert_der_path`";
// Used by the dns_misspelt row, where `fake_ip_ttl` is refused although it is the start of a real
// key: names must match in full.
const std::string kDnsKeys =
    "one of `listen`, `upstream_direct`, `upstream_proxy`, `fake_ip_capacity`, "
    "`fake_ip_ttl_secs`, `fake_direct`, `split_direct_real_dns`, `geo_local_suffixes`, "
    "`upstream_geo_local`";
// Used by the tun_unknown row; the interface's name is set with `interface_name`, so a plain
// `name` is refused.
const std::string kTunKeys =
    "one of `enabled`, `interface_name`, `address`, `mtu`, `bypass_routes`, `dns_servers`, "
    "`split_direct`";
// An upstream with just its four required keys. The text ends inside the [[upstreams]] table, so a
// line appended to it becomes a key of this upstream, and appending the whole string again starts
// a second one.
const std::string kUpstream = "[[upstreams]]\nid = \"a\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n";
// Supplies the required default_action, so that the rule under test holds the document's one
// fault. The text ends inside [routing], so an appended `rules = ...` belongs to that table, while
// an appended [[routing.rules]] opens its own.
const std::string kAction = "[routing]\ndefault_action = { kind = \"direct\" }\n";

// Keys of a table are read in sorted order, not file order, and the first fault ends the reading.
// With `zzz = 1` written before `pool_max_size = -1`, the bad value is reported since p sorts
// before z; with `aaa = 1` written last, the unknown key is reported. Missing keys are looked for
// after the keys that are present, so an unknown `zone` wins over a missing default_action. The
// strings above must stay above: objects at namespace scope in one file are initialised in the
// order they are defined.
const std::vector<ErrorCase> kErrorCases = {
    // top level
    {"case_sensitive_key", "Mixed_Listen = \"127.0.0.1:1\"\n",
     "unknown field `Mixed_Listen`, expected " + kClientKeys, {}, "Mixed_Listen"},
    {"smallest_key_first_value", "zzz = 1\npool_max_size = -1\n",
     "invalid value: integer `-1`, expected usize", {"pool_max_size"}, "-1"},
    {"smallest_key_first_unknown", "pool_max_size = -1\naaa = 1\n",
     "unknown field `aaa`, expected " + kClientKeys, {}, "aaa"},
    {"u16_range", "pool_max_streams_per_conn = 70000\n",
     "invalid value: integer `70000`, expected u16", {"pool_max_streams_per_conn"}, "70000"},
    {"u32_range", "game_p2p_no_reply_packets = 4294967296\n",
     "invalid value: integer `4294967296`, expected u32", {"game_p2p_no_reply_packets"},
     "4294967296"},
    {"u64_negative", "session_rotation_secs = -1\n", "invalid value: integer `-1`, expected u64",
     {"session_rotation_secs"}, "-1"},
    {"float_in_integer", "session_rotation_secs = 1.5\n",
     "invalid type: floating point `1.5`, expected u64", {"session_rotation_secs"}, "1.5"},
    {"whole_float_in_integer", "zero_rtt_max = 2e3\n",
     "invalid type: floating point `2000.0`, expected usize", {"zero_rtt_max"}, "2e3"},
    {"host_name_listen", "mixed_listen = \"localhost:1080\"\n", "invalid socket address syntax",
     {"mixed_listen"}, "\"localhost:1080\""},
    {"scope_name_listen", "socks5_listen = \"[fe80::1%eth0]:1080\"\n",
     "invalid socket address syntax", {"socks5_listen"}, "\"[fe80::1%eth0]:1080\""},
    {"integer_listen", "mixed_listen = 5\n", "invalid type: integer `5`, expected socket address",
     {"mixed_listen"}, "5"},
    {"string_bool", "verify_cert = \"yes\"\n",
     "invalid type: string \"yes\", expected a boolean", {"verify_cert"}, "\"yes\""},
    {"integer_text", "server = 1\n", "invalid type: integer `1`, expected a string", {"server"}, "1"},
    {"datetime_text", "sni = 1979-05-27\n",
     "invalid type: datetime `1979-05-27`, expected a string", {"sni"}, "1979-05-27"},
    {"string_list", "turboplay_process_names = \"game.exe\"\n",
     "invalid type: string \"game.exe\", expected a sequence", {"turboplay_process_names"},
     "\"game.exe\""},
    {"list_element", "turboplay_process_names = [\"a\", true]\n",
     "invalid type: boolean `true`, expected a string", {"turboplay_process_names"}, "true"},
    // upstreams
    {"single_upstreams_table", "[upstreams]\nid = \"a\"\n",
     "invalid type: map, expected a sequence", {"upstreams"}, "[upstreams]"},
    {"upstream_positional_short", "upstreams = [[\"a\", \"b\", \"c\"]]\n",
     "invalid length 3, expected struct UpstreamConfig with 9 elements", {"upstreams"},
     "[\"a\", \"b\", \"c\"]"},
    {"upstream_missing_server", "[[upstreams]]\nid = \"a\"\nsni = \"b\"\n",
     "missing field `server`", {"upstreams"}, "[[upstreams]]"},
    {"upstream_unknown_before_missing", "[[upstreams]]\nid = \"a\"\nsni = \"b\"\nzone = 1\n",
     "unknown field `zone`, expected " + kUpstreamKeys, {"upstreams"}, "zone"},
    {"upstream_pinned_addrs", kUpstream + "pinned_addrs = []\n",
     "unknown field `pinned_addrs`, expected " + kUpstreamKeys, {"upstreams"}, "pinned_addrs"},
    {"upstream_scalar", "upstreams = [5]\n",
     "invalid type: integer `5`, expected struct UpstreamConfig", {"upstreams"}, "5"},
    {"upstream_cert_path", kUpstream + "trusted_cert_der_path = 7\n",
     "invalid type: integer `7`, expected path string", {"upstreams", "trusted_cert_der_path"}, "7"},
    {"second_upstream", kUpstream + kUpstream + "verify_cert = 1\n",
     "invalid type: integer `1`, expected a boolean", {"upstreams", "verify_cert"}, "1"},
    // policy enumerations
    {"variant_case", "native_udp_oversized_policy = \"Drop\"\n",
     "unknown variant `Drop`, expected `log` or `drop`", {"native_udp_oversized_policy"},
     "\"Drop\""},
    {"variant_three", "game_p2p_fallback_policy = \"low-ping\"\n",
     "unknown variant `low-ping`, expected one of `balanced`, `low_ping`, `privacy`",
     {"game_p2p_fallback_policy"}, "\"low-ping\""},
    {"variant_integer", "native_udp_oversized_policy = 1\n", "wanted string or table",
     {"native_udp_oversized_policy"}, "1"},
    {"variant_empty_table", "native_udp_oversized_policy = {}\n",
     "wanted exactly 1 element, found 0 elements", {"native_udp_oversized_policy"}, "{}"},
    {"variant_two_entries", "native_udp_oversized_policy = { drop = [], log = [] }\n",
     "wanted exactly 1 element, more than 1 element", {"native_udp_oversized_policy"},
     "{ drop = [], log = [] }"},
    {"variant_table_key", "game_p2p_fallback_policy = { Privacy = [] }\n",
     "unknown variant `Privacy`, expected one of `balanced`, `low_ping`, `privacy`",
     {"game_p2p_fallback_policy"}, "Privacy"},
    {"variant_nonempty_array", "native_udp_oversized_policy = { drop = [1] }\n",
     "expected empty array", {"native_udp_oversized_policy"}, "[1]"},
    {"variant_nonempty_table", "native_udp_oversized_policy = { drop = { a = 1 } }\n",
     "expected empty table", {"native_udp_oversized_policy"}, "{ a = 1 }"},
    {"variant_scalar_value", "native_udp_oversized_policy = { drop = 1 }\n",
     "expected table, found integer", {"native_udp_oversized_policy"}, "1"},
    // routing
    {"routing_empty", "[routing]\n", "missing field `default_action`", {"routing"}, "[routing]"},
    {"routing_scalar", "routing = 5\n", "invalid type: integer `5`, expected struct RoutingConfig",
     {"routing"}, "5"},
    {"action_string", "[routing]\ndefault_action = \"direct\"\n",
     "invalid type: string \"direct\", expected struct ActionConfig", {"routing", "default_action"},
     "\"direct\""},
    {"action_empty_table", "[routing]\ndefault_action = {}\n", "missing field `kind`",
     {"routing", "default_action"}, "{}"},
    {"action_third_key", "[routing]\ndefault_action = { kind = \"direct\", via = \"x\" }\n",
     "unknown field `via`, expected `kind` or `upstream`", {"routing", "default_action"}, "via"},
    {"action_positional_empty", "[routing]\ndefault_action = []\n",
     "invalid length 0, expected struct ActionConfig with 2 elements",
     {"routing", "default_action"}, "[]"},
    {"routing_unknown_before_missing", "[routing]\nzone = 1\n",
     "unknown field `zone`, expected one of `default_action`, `rules`, `strict`, `geosite_files`, "
     "`geoip_db_path`, `adblock_hash_files`",
     {"routing"}, "zone"},
    {"routing_rules_sorts_first", "[routing]\nrules = 1\nzone = 1\n",
     "invalid type: integer `1`, expected a sequence", {"routing", "rules"}, "1"},
    {"routing_adblock_sorts_first", "[routing]\nrules = 1\nadblock = 1\n",
     "unknown field `adblock`, expected one of `default_action`, `rules`, `strict`, "
     "`geosite_files`, `geoip_db_path`, `adblock_hash_files`",
     {"routing"}, "adblock"},
    {"rule_positional_short", kAction + "rules = [[[], [], []]]\n",
     "invalid length 7, expected struct RuleConfig with 8 elements", {"routing", "rules"},
     "[[], [], []]"},
    {"rules_single_table", kAction + "[routing.rules]\naction = { kind = \"block\" }\n",
     "invalid type: map, expected a sequence", {"routing", "rules"}, "[routing.rules]"},
    {"rule_missing_action", kAction + "[[routing.rules]]\nmatch_port = [1]\n",
     "missing field `action`", {"routing", "rules"}, "[[routing.rules]]"},
    {"rule_port_range", kAction + "[[routing.rules]]\nmatch_port = [443, 65536]\n",
     "invalid value: integer `65536`, expected u16", {"routing", "rules", "match_port"}, "65536"},
    {"rule_port_negative", kAction + "[[routing.rules]]\nmatch_port = [-1]\n",
     "invalid value: integer `-1`, expected u16", {"routing", "rules", "match_port"}, "-1"},
    {"rule_port_string", kAction + "[[routing.rules]]\nmatch_port = [\"443\"]\n",
     "invalid type: string \"443\", expected u16", {"routing", "rules", "match_port"}, "\"443\""},
    {"rule_port_bare", kAction + "[[routing.rules]]\nmatch_port = 443\n",
     "invalid type: integer `443`, expected a sequence", {"routing", "rules", "match_port"}, "443"},
    {"rule_action_kind", kAction + "[[routing.rules]]\naction = { kind = 7 }\n",
     "invalid type: integer `7`, expected a string", {"routing", "rules", "action", "kind"}, "7"},
    {"rule_action_case", kAction + "[[routing.rules]]\naction = { Kind = \"direct\" }\n",
     "unknown field `Kind`, expected `kind` or `upstream`", {"routing", "rules", "action"}, "Kind"},
    {"geosite_path", "[routing]\ndefault_action = [\"direct\"]\ngeosite_files = [1]\n",
     "invalid type: integer `1`, expected path string", {"routing", "geosite_files"}, "1"},
    {"geoip_text", "[routing]\ndefault_action = [\"direct\"]\ngeoip_db_path = 1\n",
     "invalid type: integer `1`, expected a string", {"routing", "geoip_db_path"}, "1"},
    {"strict_string", "[routing]\ndefault_action = [\"direct\"]\nstrict = \"true\"\n",
     "invalid type: string \"true\", expected a boolean", {"routing", "strict"}, "\"true\""},
    // dns and tun
    {"dns_misspelt", "[dns]\nfake_ip_ttl = 1\n", "unknown field `fake_ip_ttl`, expected " + kDnsKeys,
     {"dns"}, "fake_ip_ttl"},
    {"dns_capacity", "[dns]\nfake_ip_capacity = -1\n",
     "invalid value: integer `-1`, expected usize", {"dns", "fake_ip_capacity"}, "-1"},
    {"dns_ttl", "[dns]\nfake_ip_ttl_secs = 4294967296\n",
     "invalid value: integer `4294967296`, expected u32", {"dns", "fake_ip_ttl_secs"},
     "4294967296"},
    {"dns_scalar", "dns = 5\n", "invalid type: integer `5`, expected struct DnsConfig", {"dns"}, "5"},
    {"tun_unknown", "[tun]\nname = \"x\"\n", "unknown field `name`, expected " + kTunKeys, {"tun"},
     "name"},
    {"tun_mtu", "[tun]\nmtu = 65536\n", "invalid value: integer `65536`, expected u16",
     {"tun", "mtu"}, "65536"},
    {"tun_dns_host_name", "[tun]\ndns_servers = [\"127.0.0.1\", \"localhost\"]\n",
     "invalid IP address syntax", {"tun", "dns_servers"}, "\"localhost\""},
    {"tun_dns_bracketed", "[tun]\ndns_servers = [\"[::1]\"]\n", "invalid IP address syntax",
     {"tun", "dns_servers"}, "\"[::1]\""},
    {"tun_dns_integer", "[tun]\ndns_servers = [1]\n",
     "invalid type: integer `1`, expected IP address", {"tun", "dns_servers"}, "1"},
    {"tun_dns_single", "[tun]\ndns_servers = \"127.0.0.1\"\n",
     "invalid type: string \"127.0.0.1\", expected a sequence", {"tun", "dns_servers"},
     "\"127.0.0.1\""},
    {"tun_scalar", "tun = true\n", "invalid type: boolean `true`, expected struct TunConfig",
     {"tun"}, "true"},
    // positions: multi-byte characters, CRLF line ends, byte-order mark
    {"multibyte_before_fault", "[routing]\ndefault_action = { upstream = \"\xC3\xA9\xE2\x82\xAC\", kind = 7 }\n",
     "invalid type: integer `7`, expected a string", {"routing", "default_action", "kind"}, "7"},
    {"crlf", "sni = \"\xC3\xA9\"\r\n\r\n[routing]\r\ndefault_action = { kind = 7 }\r\n",
     "invalid type: integer `7`, expected a string", {"routing", "default_action", "kind"}, "7"},
    {"bom", "\xEF\xBB\xBFsni = \"x\"\n[dns]\nlisten = 5\n",
     "invalid type: integer `5`, expected a string", {"dns", "listen"}, "5"},
    {"bom_first_line", "\xEF\xBB\xBFzero_rtt_max = \"\xC3\xA9\"\n",
     "invalid type: string \"\xC3\xA9\", expected usize", {"zero_rtt_max"}, "\"\xC3\xA9\""},
    {"multiline_string", "sni = \"\"\"a\xC3\xA9\nb\"\"\"\nmixed_listen = \"\"\"\n1.2.3.4:5\nx\"\"\"\n",
     "invalid socket address syntax", {"mixed_listen"}, "\"\"\"\n1.2.3.4:5\nx\"\"\""},
};

// Adds nothing to the fixture; the class gives the table's tests their name and their parameter
// type.
class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, MessageKeysAndSpan) {
  const auto& c = GetParam();
  auto r = parse_client_config(c.toml);
  // Must stop the test here, since the error is read below and exists only when parsing failed.
  ASSERT_FALSE(r.ok()) << c.toml;
  const auto& e = r.error();
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.keys, c.keys);
  // These two bounds come first because the slice relies on them: with start after end the
  // unsigned subtraction would wrap, and a start past the end of the text makes substr throw.
  ASSERT_LE(e.span_start, e.span_end);
  ASSERT_LE(e.span_end, c.toml.size());
  // Offsets count bytes of the file as given. A byte-order mark counts as three bytes, \r\n as two
  // and \xC3\xA9 as two, so an offset counted in characters, or taken after line ends were
  // normalised, would cut out the wrong text in the rows about positions.
  EXPECT_EQ(c.toml.substr(e.span_start, e.span_end - e.span_start), c.slice);
  // The error carries the full configuration text, which is why its debug form is tested
  // separately below.
  EXPECT_EQ(e.input, c.toml);
}

// The lambda names each test after its row instead of its index, as in
// Table/ReaderErrors.MessageKeysAndSpan/crlf, so a row can be picked with a filter and keeps its
// name when others are inserted.
INSTANTIATE_TEST_SUITE_P(Table, ReaderErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderErrorForm, DebugFormOmitsTheConfigurationText) {
  // The span 57..58 expected below is the single character 7: the uuid line takes 21 bytes,
  // [routing] with its line end 10 more, and `default_action = { kind = ` another 26, which makes
  // 57. Changing any of this text moves the span.
  auto r = parse_client_config("uuid = \"secret-uuid\"\n[routing]\ndefault_action = { kind = 7 }\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(),
            "Error { message: \"invalid type: integer `7`, expected a string\", input: "
            "\"<configuration text omitted>\", keys: [\"routing\", \"default_action\", \"kind\"], "
            "span: Some(57..58) }");
  // The comparison above already implies this; it states on its own the rule that must survive a
  // change of the debug format: values from the file, such as a uuid, do not show up in it.
  EXPECT_EQ(r.error().debug().find("secret-uuid"), std::string::npos);
}

// The duplicate is found while the TOML itself is parsed, before fields are matched, so the error
// has no key path.
TEST(ReaderSyntax, KeyWrittenTwiceIsASyntaxError) {
  const std::string text = "zero_rtt_max = 1\nzero_rtt_max = 2\n";
  auto r = parse_client_config(text);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().keys.empty());
  // Only the key's presence in the message is checked, not the wording around it.
  EXPECT_NE(r.error().message.find("zero_rtt_max"), std::string::npos) << r.error().message;
  EXPECT_LE(r.error().span_end, text.size());
  // The first line is 17 bytes long with its line end, so offset 17 is where the repeated key
  // begins.
  EXPECT_GE(r.error().span_start, 17u);  // on the second line
}

TEST(ReaderDefaults, EmptyFileHasEveryDefault) {
  auto r = parse_client_config("");
  ASSERT_TRUE(r.ok());
  const ClientConfig& c = r.value();
  // Compares the result with the struct's own defaults, and would still pass if a default were
  // changed there. The literal values below are what catches such a change.
  EXPECT_EQ(c, ClientConfig{});
  // Unset is kept apart from false here, so later code can tell that the file said nothing about
  // it.
  EXPECT_FALSE(c.verify_cert.has_value());
  EXPECT_FALSE(c.mixed_listen.has_value());
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_EQ(c.zero_rtt_max, 1024u);
  EXPECT_EQ(c.pool_min_size, 1u);
  EXPECT_EQ(c.pool_max_size, 4u);
  EXPECT_EQ(c.pool_max_streams_per_conn, 8u);
  EXPECT_EQ(c.pool_idle_timeout_secs, 90u);
  EXPECT_EQ(c.session_rotation_secs, 0u);
  EXPECT_EQ(c.native_udp_max_payload, 1200u);
  EXPECT_EQ(c.native_udp_oversized_policy, NativeUdpOversizedPolicy::Log);
  EXPECT_EQ(c.game_p2p_fallback_policy, GameP2pFallbackPolicy::Balanced);
  EXPECT_EQ(c.game_p2p_no_reply_packets, 3u);
  EXPECT_EQ(c.game_p2p_no_reply_timeout_ms, 2500u);
  EXPECT_EQ(c.game_p2p_suppress_ttl_secs, 60u);
  EXPECT_TRUE(c.game_services_direct_by_default);
  EXPECT_TRUE(c.turboplay_requires_explicit_opt_in);
  // A section that is not in the file stays unset, unlike a section with an empty header, which is
  // present and filled with defaults.
  EXPECT_FALSE(c.routing || c.dns || c.tun);
}

TEST(ReaderDefaults, UpstreamKeyedAndPositionalForms) {
  auto r = parse_client_config(
      kUpstream +
      "upstreams_extra = 1\n");  // an unknown key after the table belongs to the upstream
  ASSERT_FALSE(r.ok());

  auto keyed = parse_client_config(kUpstream + "mode = \"Reality\"\n");
  ASSERT_TRUE(keyed.ok());
  ASSERT_EQ(keyed->upstreams.size(), 1u);
  EXPECT_EQ(keyed->upstreams[0].mode, "Reality");  // read as written; validation refuses it
  EXPECT_FALSE(keyed->upstreams[0].verify_cert);
  EXPECT_TRUE(keyed->upstreams[0].pinned_addrs.empty());

  // Positional form: the values stand for id, server, sni and uuid in that order, and four are
  // enough. With three the reader reports "invalid length 3", as the upstream_positional_short row
  // shows.
  auto four = parse_client_config("upstreams = [[\"a\", \"s\", \"n\", \"u\"]]\n");
  ASSERT_TRUE(four.ok());
  // Starts from a default UpstreamConfig, so the comparison also covers the fields the array
  // leaves out.
  UpstreamConfig expected;
  expected.id = "a";
  expected.server = "s";
  expected.sni = "n";
  expected.uuid = "u";
  EXPECT_EQ(four->upstreams.at(0), expected);
  EXPECT_EQ(four->upstreams.at(0).mode, "standard");

  // Elements five to nine fill verify_cert, mode, masquerade_domain, reality_public_key and
  // trusted_cert_der_path. The tenth, 99, is passed over without an error, whereas an extra key in
  // the keyed form is refused.
  auto ten = parse_client_config(
      "upstreams = [[\"a\", \"s\", \"n\", \"u\", true, \"reality\", \"m\", \"k\", \"c.der\", 99]]\n");
  ASSERT_TRUE(ten.ok());
  const auto& u = ten->upstreams.at(0);
  EXPECT_TRUE(u.verify_cert);
  EXPECT_EQ(u.mode, "reality");
  EXPECT_EQ(u.masquerade_domain, "m");
  EXPECT_EQ(u.reality_public_key, "k");
  EXPECT_EQ(u.trusted_cert_der_path, std::filesystem::path("c.der"));

  auto two = parse_client_config(kUpstream + kUpstream);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->upstreams.size(), 2u);  // repeated ids are validation's business
}

TEST(ReaderDefaults, PolicyTableForms) {
  struct Row {
    std::string toml;
    NativeUdpOversizedPolicy oversized;
    GameP2pFallbackPolicy game;
  };
  // A policy can be written as a string, or as a table with one entry whose key is the variant and
  // whose value is an empty array or table. A header such as [game_p2p_fallback_policy.low_ping]
  // makes that same table. The policy a row does not mention is expected at its default, Log or
  // Balanced.
  const std::vector<Row> rows = {
      {"native_udp_oversized_policy = \"drop\"\n", NativeUdpOversizedPolicy::Drop,
       GameP2pFallbackPolicy::Balanced},
      {"native_udp_oversized_policy = { drop = [] }\n", NativeUdpOversizedPolicy::Drop,
       GameP2pFallbackPolicy::Balanced},
      {"native_udp_oversized_policy = { log = {} }\ngame_p2p_fallback_policy = \"privacy\"\n",
       NativeUdpOversizedPolicy::Log, GameP2pFallbackPolicy::Privacy},
      {"[game_p2p_fallback_policy.low_ping]\n", NativeUdpOversizedPolicy::Log,
       GameP2pFallbackPolicy::LowPing},
  };
  for (const auto& row : rows) {
    auto r = parse_client_config(row.toml);
    // The streamed r.error() is evaluated only when the assertion fails, so it is not touched for
    // a successful result.
    ASSERT_TRUE(r.ok()) << row.toml << r.error().message;
    EXPECT_EQ(r->native_udp_oversized_policy, row.oversized) << row.toml;
    EXPECT_EQ(r->game_p2p_fallback_policy, row.game) << row.toml;
  }
}

TEST(ReaderDefaults, RoutingForms) {
  // Mixes the ways to write an action: an array, an inline table, and a [routing.rules.action]
  // header, which TOML attaches to the latest [[routing.rules]] entry, here the second. The
  // array's third element is passed over.
  auto r = parse_client_config(
      "[routing]\ndefault_action = [\"proxy\", \"a\", \"ignored\"]\n"
      "[[routing.rules]]\naction = { kind = \"direct\", upstream = \"\" }\n"
      "[[routing.rules]]\nmatch_port = [0, 443, 65535, 443]\nmatch_cidr = [\"x\"]\n"
      "[routing.rules.action]\nkind = \"block\"\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Refers into `r`, so `r` has to stay alive and unchanged for the checks below.
  const auto& routing = *r->routing;
  EXPECT_EQ(routing.default_action.kind, "proxy");
  EXPECT_EQ(routing.default_action.upstream, "a");
  ASSERT_EQ(routing.rules.size(), 2u);
  EXPECT_EQ(routing.rules[0].action.upstream, "");
  EXPECT_TRUE(routing.rules[0].match_port.empty());
  // Both ends of the u16 range are accepted, and the list is kept as written: 443 appears twice
  // and nothing is sorted.
  EXPECT_EQ(routing.rules[1].match_port, (std::vector<std::uint16_t>{0, 443, 65535, 443}));
  EXPECT_EQ(routing.rules[1].action.kind, "block");
  EXPECT_FALSE(routing.strict);

  // The section itself may be an array. Its first position is default_action, and the positions
  // left out take their defaults, so one element is enough.
  auto positional = parse_client_config("routing = [{ kind = \"block\" }]\n");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->routing->default_action.kind, "block");
  EXPECT_FALSE(positional->routing->default_action.upstream.has_value());
  EXPECT_TRUE(positional->routing->rules.empty());

  // A header for the nested table creates [routing] implicitly, so the section need not be opened
  // first. Only `kind` is required in an action.
  auto kind_only = parse_client_config("[routing.default_action]\nkind = \"direct\"\n");
  ASSERT_TRUE(kind_only.ok());
  EXPECT_EQ(kind_only->routing->default_action, (routing::ActionConfig{"direct", std::nullopt}));
}

TEST(ReaderDefaults, DnsAndTunSections) {
  // Both headers without any key are valid, since these sections have no required key; an empty
  // [routing] fails for want of default_action.
  auto r = parse_client_config("[dns]\n[tun]\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->dns, DnsConfig{});
  // Literal values again, because the comparison with DnsConfig{} alone would follow a changed
  // default without notice.
  EXPECT_EQ(r->dns->listen, "127.0.0.1:5353");
  EXPECT_EQ(r->dns->fake_ip_capacity, 65536u);
  EXPECT_EQ(r->dns->fake_ip_ttl_secs, 30u);
  EXPECT_EQ(*r->tun, TunConfig{});
  EXPECT_EQ(r->tun->interface_name, "Tidewater");
  EXPECT_EQ(r->tun->address, "10.7.0.2/24");
  ASSERT_EQ(r->tun->dns_servers.size(), 1u);
  EXPECT_EQ(r->tun->dns_servers[0].to_string(), "127.0.0.1");

  // One positional element sets `listen`, the first field; the capacity check shows that the
  // fields after it keep their defaults.
  auto positional = parse_client_config("dns = [\"127.0.0.1:53\"]\n");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->dns->listen, "127.0.0.1:53");
  EXPECT_EQ(positional->dns->fake_ip_capacity, 65536u);

  // The list replaces the default server rather than adding to it: two addresses are written and
  // exactly two are expected. They are read as addresses, so IPv4 and IPv6 can be mixed, while the
  // bracketed form is refused in the error table. An mtu of 0 fits a u16 and passes the reader.
  auto servers = parse_client_config("[tun]\ndns_servers = [\"127.0.0.1\", \"::1\"]\nmtu = 0\n");
  ASSERT_TRUE(servers.ok());
  ASSERT_EQ(servers->tun->dns_servers.size(), 2u);
  EXPECT_TRUE(servers->tun->dns_servers[0].is_v4());
  EXPECT_FALSE(servers->tun->dns_servers[1].is_v4());

  auto empty = parse_client_config("[tun]\ndns_servers = []\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->tun->dns_servers.empty());
}

}  // namespace
}  // namespace velt::client
