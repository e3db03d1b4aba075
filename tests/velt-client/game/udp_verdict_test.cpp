/*
 * Checks how a UDP datagram is sent native, tunnelled, direct, blocked or dropped, and what is
 * printed and counted on the way. A first datagram is turned into facts, then attributes, then a
 * verdict together with its route; later datagrams are judged by the path their flow already has,
 * using traits kept from its start. Table tests cover the choices, and the report tests capture
 * the error output and compare it exactly. The policy log remembers recent decision lines and the
 * refusal counter accumulates, so tests that use them depend on call order and on which log is
 * passed.
 */
#include "velt/client/game/udp_verdict.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "game_test_support.hpp"

namespace velt::client::game {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Configuration switches of one row.
enum : unsigned { kQuic = 1, kNative = 2, kRealtime = 4, kOverTunnel = 8 };

// The names are the caller's set, read when the configuration is made: a
// row table of plain values (g++ 12 misreads sets built inside a braced table
// as destroyed uninitialised).
struct Switches {
  // A bit set of the switches above. For example kNative | kRealtime is 2 | 4 = 6, which turns on
  // native UDP and realtime games and leaves the other two switches off.
  unsigned flags = 0;
  // Not owned. Null leaves the configuration's process names as they were constructed; otherwise
  // the set must still exist when make_config copies it.
  const std::set<std::string>* names = nullptr;
};

Switches sw(unsigned flags = 0) { return Switches{flags, nullptr}; }
// Keeps only the address of names. A braced set passed straight into make_config(sw(...)) lives
// until the end of that full expression, which is long enough for the copy. A Switches value
// stored in a table needs a named set that outlives it.
Switches sw(unsigned flags, const std::set<std::string>& names) { return Switches{flags, &names}; }

// Builds a fresh configuration for one case, so no switch leaks from one row to the next. Fields
// without a switch here keep their defaults.
RuntimeConfig make_config(const Switches& s) {
  RuntimeConfig c;
  c.block_udp_443_quic = (s.flags & kQuic) != 0;
  c.native_udp_enabled = (s.flags & kNative) != 0;
  c.native_udp_game_realtime_enabled = (s.flags & kRealtime) != 0;
  c.game_realtime_udp_over_tunnel = (s.flags & kOverTunnel) != 0;
  if (s.names != nullptr) c.turboplay_process_names = *s.names;
  // Differs from the "a" used by the tunnel routes on purpose. A verdict naming "du" shows that
  // the upstream came from the default, as for a direct route, and not from the route itself.
  c.default_upstream = "du";
  return c;
}

// These helpers spell out the four verdict fields in order: action, reason, upstream and the
// dedicated-flow flag. Native and dedicated paths set the flag, the pooled path does not, so a row
// that confuses two tunnel paths fails on more than its reason.
UdpVerdict native(std::string up) { return {UdpAction::Native, UdpReason::None, std::move(up), true}; }
UdpVerdict dedicated(std::string up) {
  return {UdpAction::Tunnel, UdpReason::DedicatedAssociation, std::move(up), true};
}
UdpVerdict pooled(std::string up) { return {UdpAction::Tunnel, UdpReason::PooledAssociation, std::move(up), false}; }
// Used where a tunnel route is overridden and the datagram leaves directly. direct_plain() has the
// same action but the reason DirectRoute, for a route that was direct already.
UdpVerdict direct_game() { return {UdpAction::Direct, UdpReason::DirectGame, {}, false}; }
UdpVerdict direct_plain() { return {UdpAction::Direct, UdpReason::DirectRoute, {}, false}; }
UdpVerdict blocked() { return {UdpAction::Block, UdpReason::RouteBlock, {}, false}; }
// The flag defaults to false because few drops set it. In the table below NativeUnavailable is
// expected with true: the flow was meant for a path of its own, but native UDP was off.
UdpVerdict dropped(UdpReason why, bool dedicated_flow = false) { return {UdpAction::Drop, why, {}, dedicated_flow}; }

// One complete first-datagram case: configuration, facts, route, expected verdict and expected
// idle time. The idle time stands apart from the verdict because it is read from the attributes,
// before the route is known.
struct Row {
  const char* what;
  Switches switches;
  net::TargetAddr target;
  std::uint16_t port;
  base::Bytes payload;
  OwnerName owner;
  bool game_flag;
  RouteTarget route;
  UdpVerdict expected;
  std::chrono::seconds idle;
};

// The whole first-datagram choice: the refusal before routing, then the path.
UdpVerdict choose(const UdpFlowFacts& facts, const UdpFlowAttributes& a, const RuntimeConfig& config,
                  const RouteTarget& route) {
  // The route is handed over as a callable and not as a value, since a refusal before routing must
  // be possible without asking for one.
  return first_datagram_verdict(facts, a, config, [&] { return route; });
}

TEST(UdpPathTable, FirstDatagramRows) {
  const auto plain = filled(100);
  const auto tunnel_a = RouteTarget::tunnel("a");
  const auto direct = RouteTarget::direct();
  // The two sets are named locals because the rows hold their addresses through sw(). They must be
  // declared before the rows and stay alive until the loop has finished.
  const std::set<std::string> game = {"game.exe"};
  const std::set<std::string> marathon = {"marathon.exe"};
  const std::vector<Row> rows = {
      // Tunnel routes.
      {"plain traffic takes the shared pool", {}, v4("8.8.4.4"), 5000, plain, std::nullopt, false, tunnel_a,
       pooled("a"), 180s},
      {"voice relay port, native on", sw(kNative), v4("8.8.4.4"), 3478, plain, std::nullopt, false, tunnel_a,
       native("a"), 180s},
      {"voice relay port, native off", {}, v4("8.8.4.4"), 3478, plain, std::nullopt, false, tunnel_a, dedicated("a"),
       180s},
      {"STUN to any port", {}, v4("8.8.4.4"), 9000, stun(), std::nullopt, false, tunnel_a, dedicated("a"), 180s},
      {"Steam server without configured games leaves directly", {}, v4("155.133.1.1"), 27015, plain, std::nullopt,
       false, tunnel_a, direct_game(), 180s},
      {"game discovery without configured games leaves directly", {}, v4("8.8.4.4"), 9000, source_query(),
       std::nullopt, false, tunnel_a, direct_game(), 180s},
      {"Steam server from a game app stays in the tunnel", sw(kNative | kRealtime), v4("155.133.1.1"),
       27015, plain,
       std::nullopt, true, tunnel_a, native("a"), 180s},
      {"Steam server, games configured, realtime off", sw(0, game), v4("155.133.1.1"), 27015, plain, "other.exe",
       false, tunnel_a, dropped(UdpReason::TurboplayNativeDisabled), 180s},
      {"Steam server, games configured, realtime and native on", sw(kNative | kRealtime, game),
       v4("155.133.1.1"), 27015, plain, "other.exe", false, tunnel_a, native("a"), 180s},
      {"Steam server, games configured, realtime on, native off", sw(kRealtime, game),
       v4("155.133.1.1"), 27015, plain, "other.exe", false, tunnel_a, dropped(UdpReason::NativeUnavailable, true),
       180s},
      {"Steam server, games configured, over the tunnel", sw(kOverTunnel, game), v4("155.133.1.1"),
       27015, plain, "other.exe", false, tunnel_a, dedicated("a"), 240s},
      {"over the tunnel never takes the native channel", sw(kNative | kRealtime | kOverTunnel, game),
       v4("155.133.1.1"), 27015, plain, "game.exe", false, tunnel_a, dedicated("a"), 240s},
      {"private target on a tunnel route", {}, v4("192.168.1.10"), 5000, plain, std::nullopt, false, tunnel_a,
       dropped(UdpReason::NeverTunnel), 180s},
      {"DTLS to 443 is realtime", sw(kQuic | kNative), v4("1.1.1.1"), 443, dtls(), std::nullopt, false,
       tunnel_a, native("a"), 180s},
      {"Discord app through the tunnel, native off", {}, v4("8.8.4.4"), 9000, plain, "Discord.exe", false, tunnel_a,
       dedicated("a"), 180s},
      {"Discord name is realtime", {}, name("eu1.discord.media"), 9000, plain, std::nullopt, false, tunnel_a,
       dedicated("a"), 180s},
      {"game flag alone is realtime game", {}, v4("8.8.4.4"), 9000, plain, std::nullopt, true, tunnel_a,
       dropped(UdpReason::TurboplayNativeDisabled), 180s},
      // Direct routes.
      {"Discord app on a direct route, native on", sw(kNative), v4("8.8.4.4"), 9000, plain, "Discord.exe", false,
       direct, native("du"), 180s},
      {"Discord app on a direct route, native off", {}, v4("8.8.4.4"), 9000, plain, "Discord.exe", false, direct,
       dropped(UdpReason::DirectUdpDrop), 180s},
      {"private target leaves directly", {}, v4("192.168.1.20"), 3074, plain, std::nullopt, false, direct,
       direct_plain(), 180s},
      {"public game port leaves directly", {}, v4("1.2.3.4"), 7777, plain, std::nullopt, false, direct,
       direct_plain(), 180s},
      {"RakNet leaves directly", {}, v4("1.2.3.4"), 9000, raknet(), std::nullopt, false, direct, direct_plain(), 180s},
      {"plain traffic on a direct route", {}, v4("1.2.3.4"), 9000, plain, std::nullopt, false, direct,
       dropped(UdpReason::DirectUdpDrop), 180s},
      {"Steam name on a direct route", {}, name("cm.steamserver.net"), 27015, plain, std::nullopt, false, direct,
       direct_plain(), 180s},
      {"cloud relay name on a direct route", {}, name("gsrelay-1.googleusercontent.com"), 30000, plain,
       std::nullopt, false, direct, direct_plain(), 180s},
      {"game app to a public address", sw(0, game), v4("1.2.3.4"), 9000, plain, "game.exe", false, direct,
       direct_plain(), 180s},
      {"game app to a name that is not public", sw(0, game), name("box.local"), 9000, plain, "game.exe", false,
       direct, dropped(UdpReason::DirectEgressUnavailable), 180s},
      {"game flag with realtime on goes through the default upstream", sw(kNative | kRealtime),
       v4("1.2.3.4"), 9000, plain, std::nullopt, true, direct, native("du"), 180s},
      {"game flag with realtime on, native off", sw(kRealtime), v4("1.2.3.4"), 9000, plain, std::nullopt, true,
       direct, dropped(UdpReason::NativeUnavailable, true), 180s},
      {"game flag with realtime off leaves directly", {}, v4("1.2.3.4"), 9000, plain, std::nullopt, true, direct,
       direct_plain(), 180s},
      {"over the tunnel on a direct route", sw(kOverTunnel, game), v4("1.2.3.4"), 9000, plain,
       "game.exe", false, direct, dedicated("du"), 240s},
      // Marathon.
      {"Marathon profile with every switch off", sw(0, marathon), v4("35.217.1.1"), 50002, plain,
       "marathon.exe", false, tunnel_a, dropped(UdpReason::ProfileWithoutPermission), 180s},
      {"Marathon profile on a blocking route", sw(kRealtime, marathon), v4("35.217.1.1"), 50002, plain,
       "marathon.exe", false, RouteTarget::block(), blocked(), 180s},
      {"Marathon profile through the tunnel", sw(kNative | kRealtime, marathon),
       v4("35.217.1.1"), 50002, plain, "marathon.exe", false, tunnel_a, native("a"), 180s},
      {"Marathon profile on a direct route", sw(kNative | kRealtime, marathon), v4("35.217.1.1"),
       50002, plain, "marathon.exe", false, direct, native("du"), 180s},
      {"Marathon fallback profile over the tunnel", sw(kOverTunnel, marathon), v4("8.8.8.8"), 9000,
       plain, "marathon.exe", false, tunnel_a, dedicated("a"), 240s},
      {"Marathon configured, other traffic", sw(0, marathon), v4("8.8.8.8"), 9000, plain, "other.exe", false,
       tunnel_a, pooled("a"), 180s},
      {"a blocking route without a profile", {}, v4("8.8.8.8"), 9000, plain, std::nullopt, false,
       RouteTarget::block(), blocked(), 180s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Made from the row's switches before anything else, because both the attributes and the
    // verdict read it and must see the same settings.
    const RuntimeConfig config = make_config(r.switches);
    const UdpFlowFacts facts{r.target, r.port, r.payload, r.owner, r.game_flag};
    // The attributes are computed once from the facts and passed on to the choice, the same order
    // that udp_flow_verdict is checked against further down.
    const auto attributes = udp_flow_attributes(facts, config);
    EXPECT_EQ(choose(facts, attributes, config, r.route), r.expected);
    // Rows that go over the tunnel expect 240 s, the others 180 s. Blocked and dropped rows are
    // checked too, as the attributes exist whatever the verdict is.
    EXPECT_EQ(attributes.idle, r.idle);
  }
}

// Looks at single attributes that the path table shows only through their effect. When a table row
// fails, this test helps to tell a wrong attribute from a wrong choice.
TEST(UdpPathAttributes, DefinitionRows) {
  const RuntimeConfig plain_config = make_config(sw());
  const auto p = filled(100);
  {
    // The owner is DiscordCanary.exe and not Discord.exe, so the app test has to accept more than
    // one Discord program name. The address and payload are plain and cannot cause the match.
    const UdpFlowFacts f{v4("8.8.8.8"), 9000, p, "DiscordCanary.exe", false};
    const auto a = udp_flow_attributes(f, plain_config);
    EXPECT_TRUE(a.discord_app);
    EXPECT_FALSE(a.game_app);
    EXPECT_FALSE(a.realtime_game);
  }
  {
    // With no owner, no configured names and every switch off, the dispatcher's game flag alone
    // must make the flow both a game app and realtime.
    const UdpFlowFacts f{v4("8.8.8.8"), 9000, p, std::nullopt, true};
    const auto a = udp_flow_attributes(f, plain_config);
    EXPECT_TRUE(a.game_app);
    EXPECT_TRUE(a.realtime_game);
    EXPECT_FALSE(a.realtime_over_tunnel);
  }
  {
    const auto config = make_config(sw(kOverTunnel, {"marathon.exe"}));
    // There is no owner, so the profile must come from the address and port together with the
    // configured name. This is the case of a process lookup that found nothing.
    const UdpFlowFacts f{v4("35.217.1.1"), 50002, p, std::nullopt, false};
    const auto a = udp_flow_attributes(f, config);
    // ASSERT and not EXPECT, because the next line dereferences the optional profile.
    ASSERT_TRUE(a.profile.has_value());
    EXPECT_EQ(a.profile->reason, reason::kMarathonProfile);
    EXPECT_FALSE(a.realtime_game);  // realtime native UDP is off, so the server test is off
    EXPECT_TRUE(a.realtime_over_tunnel);
    EXPECT_EQ(a.idle, 240s);
  }
}

// The lines of each drop and how many refusals it counts.
TEST(UdpPathReports, LinesAndRefusalCounts) {
  // Realtime is on, which is why the expected decision lines end in
  // native_udp_game_realtime_enabled=true. The temporary name set is copied into the configuration
  // before this statement ends.
  const auto marathon = make_config(sw(kRealtime, {"marathon.exe"}));
  const auto p = filled(100);
  const UdpFlowFacts server{v4("35.217.1.2"), 50003, p, "marathon.exe", false};
  const auto with_profile = udp_flow_attributes(server, marathon);
  ASSERT_TRUE(with_profile.profile.has_value());
  // Same configuration, but an address and owner without a profile. Comparing it with server shows
  // which lines depend on the profile: RouteBlock prints a decision line for server and nothing
  // for other.
  const UdpFlowFacts other{v4("8.8.8.8"), 9000, p, std::nullopt, false};
  const auto no_profile = udp_flow_attributes(other, marathon);

  // A decision line is this prefix, the reason word and the tail. The prefix holds the address and
  // owner of server, so it fits only the cases that use those facts.
  const std::string decision_prefix = "game_policy app=marathon.exe target=35.217.1.2:50003 decision=DROP reason=";
  const std::string tail =
      " policy_version=turboplay_reliable_udp_proxy_v22 build_id=2026-07-22-duplex-record-io-v40 "
      "native_udp_game_realtime_enabled=true\n";
  const auto unavailable = [](const char* target, const std::string& why) {
    return "Turboplay UDP unavailable for " + std::string(target) +
           "; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping (" + why + ")\n";
  };
  // One drop reason with the exact error output and the number of refusals it adds. The facts and
  // attributes are pointers to the locals above, which must outlive the table.
  struct Case {
    UdpReason drop;
    const UdpFlowFacts* facts;
    const UdpFlowAttributes* attributes;
    std::string lines;
    // Counts what this report adds, not a running total. A drop can print and still add 0:
    // RouteBlock with a profile writes its decision line, but the refusal count stays the same.
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {UdpReason::ProfileWithoutPermission, &server, &with_profile,
       decision_prefix + "native_udp_disabled" + tail + unavailable("35.217.1.2:50003", "native UDP is unavailable"),
       1},
      {UdpReason::RouteBlock, &server, &with_profile, decision_prefix + "route_block" + tail, 0},
      {UdpReason::RouteBlock, &other, &no_profile, "", 0},
      {UdpReason::TurboplayNativeDisabled, &other, &no_profile,
       unavailable("8.8.8.8:9000", "native UDP is disabled for Turboplay"), 1},
      {UdpReason::DirectEgressUnavailable, &server, &with_profile,
       decision_prefix + "direct_egress_unavailable" + tail +
           unavailable("35.217.1.2:50003", "direct egress unavailable"),
       1},
      {UdpReason::LegacyForbidden, &server, &with_profile,
       decision_prefix + "legacy_forbidden" + tail +
           unavailable("35.217.1.2:50003", "Marathon realtime UDP must not use legacy UDP_ASSOCIATE"),
       1},
      {UdpReason::NeverTunnel, &other, &no_profile, "", 0},
      {UdpReason::DirectUdpDrop, &other, &no_profile, "", 0},
  };
  // One decision-line log for every case, as in a running client; its
  // refusals go to the count the log was given.
  base::ManualClock clock;
  GameUdpRefusals refusals{0};
  // The log keeps a reference to neither a per-case clock nor a per-case counter: one pair serves
  // the whole test. The clock is never moved forward, so a decision line repeated later falls into
  // its quiet time.
  GamePolicyLog log(clock, refusals);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.drop));
    // A new capture for each case keeps the text of one report out of the next comparison,
    // although the log itself is shared.
    velt::testing::CapturedOutput capture;
    // Read just before the report, because the shared counter still holds the refusals of earlier
    // cases.
    const auto before = refusals.load();
    report_game_drop(log, c.drop, *c.facts, *c.attributes, marathon);
    EXPECT_EQ(capture.err(), c.lines);
    EXPECT_EQ(refusals.load() - before, c.counted);
  }
  // NativeUnavailable prints the same lines as the refusal before routing;
  // the decision line is then within its quiet time, the refusal is not.
  velt::testing::CapturedOutput capture;
  const auto before = refusals.load();
  report_game_drop(log, UdpReason::NativeUnavailable, server, with_profile, marathon);
  // Only the unavailable line is expected. The first table case already logged a decision for the
  // same server, while the refusal line is printed again and counted again.
  EXPECT_EQ(capture.err(), unavailable("35.217.1.2:50003", "native UDP is unavailable"));
  EXPECT_EQ(refusals.load() - before, 1u);
}

TEST(UdpPathReports, NativeSetupFailure) {
  const auto config = make_config(sw(kNative | kRealtime, {"marathon.exe"}));
  // Without an owner the line says app=unknown, yet a decision line is still expected, since this
  // address and port have a profile under the configured name.
  const UdpFlowFacts f{v4("35.217.9.9"), 50001, filled(10), std::nullopt, false};
  base::ManualClock clock;
  GameUdpRefusals refusals{0};
  GamePolicyLog log(clock, refusals);
  velt::testing::CapturedOutput capture;
  // The message given here ends up inside the brackets of the second line, after "native UDP
  // side-channel unavailable: ". One failure prints two lines but counts as one refusal.
  report_native_setup_failure(log, f, config, "native UDP: no pool for upstream `a`");
  EXPECT_EQ(capture.err(),
            "game_policy app=unknown target=35.217.9.9:50001 decision=DROP reason=native_udp_unavailable "
            "policy_version=turboplay_reliable_udp_proxy_v22 build_id=2026-07-22-duplex-record-io-v40 "
            "native_udp_game_realtime_enabled=true\n"
            "Turboplay UDP unavailable for 35.217.9.9:50001; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (native UDP side-channel unavailable: native UDP: no pool for upstream `a`)\n");
  EXPECT_EQ(refusals.load(), 1u);
}

// The one "may go direct" rule and where its askers differ.
TEST(UdpVerdictDirectRule, AskersDifferOnlyInTheirNamedClauses) {
  const auto plain = filled(100);
  // A local type that hides the Row of the path table inside this test. Its last three fields are
  // the expected answers of the three askers to the same question.
  struct Row {
    const char* what;
    net::TargetAddr target;
    std::uint16_t port;
    base::Bytes payload;
    bool game_app;
    bool opened_by_discovery;
    bool first_datagram;
    bool native_flow;
    bool direct_flow;
  };
  const std::vector<Row> rows = {
      {"private target", v4("192.168.1.20"), 9000, plain, false, false, true, true, true},
      {"Steam relay on a Steam port", v4("155.133.1.1"), 27015, plain, false, false, true, true, true},
      {"Steam relay off the Steam ports", v4("155.133.1.1"), 9000, plain, false, false, false, false, false},
      {"Steam name on a Steam port", name("cm.steamserver.net"), 27100, plain, false, false, true, true, true},
      {"public game port", v4("1.2.3.4"), 7777, plain, false, false, true, true, true},
      {"cloud game host", name("gsrelay-1.googleusercontent.com"), 30000, plain, false, false, true, true, true},
      {"game discovery payload", v4("1.2.3.4"), 9000, source_query(), false, false, true, true, true},
      {"plain public traffic", v4("1.2.3.4"), 9000, plain, false, false, false, false, false},
      {"a game app to a public address", v4("1.2.3.4"), 9000, plain, true, false, true, false, true},
      {"a game app to a name that is not public", name("box.local"), 9000, plain, true, false, false, false, false},
      {"a flow opened by discovery", v4("1.2.3.4"), 9000, plain, false, true, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The question is built once and put to all three askers, so a differing answer can come only
    // from the asker.
    const DirectQuestion q{r.target, r.port, r.payload, r.game_app, r.opened_by_discovery};
    EXPECT_EQ(may_go_direct(DirectAsker::FirstDatagram, q), r.first_datagram);
    EXPECT_EQ(may_go_direct(DirectAsker::NativeFlow, q), r.native_flow);
    EXPECT_EQ(may_go_direct(DirectAsker::DirectFlow, q), r.direct_flow);
  }
}

// Later datagrams of a flow on each path.
TEST(UdpVerdictLaterDatagrams, EachPathKeepsItsRules) {
  const auto plain = filled(100);
  // Wraps a fixed route in a callable that holds its own copy, the form in which the verdict
  // functions ask for a route.
  const auto route = [](RouteTarget r) { return [r] { return r; }; };
  const RuntimeConfig config = make_config(sw(kQuic | kNative));
  const RuntimeConfig marathon = make_config(sw(kRealtime, {"marathon.exe"}));
  const net::TargetAddr steam = v4("155.133.1.1");
  const net::TargetAddr open = v4("8.8.8.8");
  const net::TargetAddr home = v4("192.168.1.10");
  const auto q = quic();

  // A UDP association.
  const UdpFlowAttributes plain_flow;
  UdpFlowAttributes over_tunnel;
  over_tunnel.realtime_over_tunnel = true;
  GameUdpRefusals refusals{0};
  EXPECT_EQ(association_datagram_verdict({home, 5000, plain}, plain_flow, config, refusals),
            dropped(UdpReason::NeverTunnel));
  EXPECT_EQ(association_datagram_verdict({open, 443, q}, plain_flow, config, refusals),
            dropped(UdpReason::GenericUdp443));
  EXPECT_EQ(association_datagram_verdict({v4("35.217.1.1"), 50002, plain}, plain_flow, marathon, refusals),
            dropped(UdpReason::LegacyRefused));
  EXPECT_EQ(association_datagram_verdict({v4("35.217.1.1"), 50002, plain}, over_tunnel, marathon, refusals).action,
            UdpAction::Tunnel);
  // Only the action is compared when an association passes a datagram on; the other verdict fields
  // are left open by this test.
  EXPECT_EQ(association_datagram_verdict({open, 5000, plain}, plain_flow, config, refusals).action,
            UdpAction::Tunnel);

  // The native side channel through "a".
  const NativeFlowTraits native_flow = native_flow_traits("a", std::nullopt, false, config);
  // Keeps the flow and configuration fixed and varies target, port, payload and route, so each
  // check below reads as one later datagram of the same flow.
  const auto native_verdict = [&](const net::TargetAddr& t, std::uint16_t port, base::ByteSpan p, RouteTarget r) {
    return native_datagram_verdict({t, port, p}, native_flow, config, route(r));
  };
  EXPECT_EQ(native_verdict(open, 443, q, RouteTarget::tunnel("a")), dropped(UdpReason::GenericUdp443));
  EXPECT_EQ(native_verdict(steam, 27015, plain, RouteTarget::block()), blocked()) << "Block holds before hand-offs";
  // The route still says tunnel "a", but a Steam server on a Steam port is handed to direct
  // egress. The next check gets the same result from a discovery payload to an ordinary address.
  EXPECT_EQ(native_verdict(steam, 27015, plain, RouteTarget::tunnel("a")), direct_game());
  EXPECT_EQ(native_verdict(open, 9000, source_query(), RouteTarget::tunnel("a")), direct_game());
  // The flow was opened through "a" and cannot move to another upstream, so the datagram is
  // dropped. The verdict still names "b", the upstream the route asked for.
  EXPECT_EQ(native_verdict(open, 5000, plain, RouteTarget::tunnel("b")),
            (UdpVerdict{UdpAction::Drop, UdpReason::UpstreamSwitched, "b", false}));
  EXPECT_EQ(native_verdict(home, 5000, plain, RouteTarget::tunnel("a")), dropped(UdpReason::NeverTunnel));
  // Written out instead of using native("a"), because the verdict for a later datagram leaves the
  // dedicated-flow flag false while the one for a first datagram sets it.
  EXPECT_EQ(native_verdict(open, 5000, plain, RouteTarget::tunnel("a")),
            (UdpVerdict{UdpAction::Native, UdpReason::None, "a", false}));
  EXPECT_EQ(native_verdict(v4("1.2.3.4"), 7777, plain, RouteTarget::direct()), direct_plain());
  EXPECT_EQ(native_verdict(open, 5000, plain, RouteTarget::direct()), dropped(UdpReason::DirectUdpDrop));
  // The same plain datagram on a direct route was dropped just above. With a Discord owner the
  // flow keeps its native channel, so the result depends on traits fixed at the start of the flow.
  const NativeFlowTraits discord = native_flow_traits("a", "Discord.exe", false, config);
  EXPECT_EQ(native_datagram_verdict({open, 5000, plain}, discord, config, route(RouteTarget::direct())).action,
            UdpAction::Native);

  // Direct egress.
  const DirectFlowTraits direct_flow = direct_flow_traits(std::nullopt, plain, config);
  const auto direct_verdict = [&](const net::TargetAddr& t, std::uint16_t port, base::ByteSpan p, RouteTarget r) {
    return direct_datagram_verdict({t, port, p}, direct_flow, config, route(r));
  };
  EXPECT_EQ(direct_verdict(open, 443, q, RouteTarget::direct()), dropped(UdpReason::GenericUdp443));
  EXPECT_EQ(direct_verdict(open, 5000, plain, RouteTarget::block()), blocked());
  EXPECT_EQ(direct_verdict(home, 5000, plain, RouteTarget::tunnel("a")), dropped(UdpReason::NeverTunnel));
  // A direct flow does not turn into a tunnelled one midway. The drop names "a" so that the
  // refused upstream is known, whereas the private target above is refused as NeverTunnel first.
  EXPECT_EQ(direct_verdict(open, 5000, plain, RouteTarget::tunnel("a")),
            (UdpVerdict{UdpAction::Drop, UdpReason::CannotSwitchToTunnel, "a", false}));
  EXPECT_EQ(direct_verdict(steam, 27015, plain, RouteTarget::direct()), direct_plain());
  EXPECT_EQ(direct_verdict(open, 5000, plain, RouteTarget::direct()), dropped(UdpReason::DirectUdpDrop));
  // The later datagram is the plain one that was dropped above for direct_flow. It passes now
  // because this flow began with a discovery query.
  const DirectFlowTraits discovered = direct_flow_traits(std::nullopt, source_query(), config);
  EXPECT_EQ(direct_datagram_verdict({open, 5000, plain}, discovered, config, route(RouteTarget::direct())),
            direct_plain());
}

// The verdicts that print their own lines print what the policy's report of
// them prints, and nothing when they pass the datagram.
TEST(UdpVerdictLines, LegacyRefusalsArePrintedByTheVerdict) {
  const RuntimeConfig marathon = make_config(sw(kRealtime, {"marathon.exe"}));
  const net::TargetAddr server = v4("35.217.1.1");
  const auto plain = filled(100);
  GameUdpRefusals refusals{0};
  // The expected text is produced by calling the refusal directly. Its count goes to a separate
  // counter, so refusals is still 0 when the verdicts are tested.
  const std::string refusal = [&] {
    velt::testing::CapturedOutput capture;
    GameUdpRefusals elsewhere{0};
    refuse_legacy_udp_associate(marathon, server, 50002, elsewhere);
    return capture.err();
  }();
  // Without this check, a refusal that printed nothing would make the comparisons below pass with
  // two empty strings.
  ASSERT_FALSE(refusal.empty());
  // Each refusal is counted where the verdict was told to count it.
  {
    velt::testing::CapturedOutput capture;
    EXPECT_EQ(association_datagram_verdict({server, 50002, plain}, UdpFlowAttributes{}, marathon, refusals),
              dropped(UdpReason::LegacyRefused));
    EXPECT_EQ(capture.err(), refusal);
    // The counter runs on through the test: the association refusal makes it 1 and the SOCKS
    // refusal makes it 2. The passing datagrams at the end must leave it at 2.
    EXPECT_EQ(refusals.load(), 1u);
  }
  {
    velt::testing::CapturedOutput capture;
    EXPECT_EQ(socks_datagram_verdict(server, 50002, marathon, refusals), dropped(UdpReason::LegacyRefused));
    EXPECT_EQ(capture.err(), refusal);
    EXPECT_EQ(refusals.load(), 2u);
  }
  velt::testing::CapturedOutput capture;
  // Same port and configuration, but an address outside the Marathon server range, so neither
  // verdict may refuse, print or count.
  EXPECT_EQ(socks_datagram_verdict(v4("8.8.8.8"), 50002, marathon, refusals).action, UdpAction::Tunnel);
  EXPECT_EQ(
      association_datagram_verdict({v4("8.8.8.8"), 50002, plain}, UdpFlowAttributes{}, marathon, refusals).action,
      UdpAction::Tunnel);
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(refusals.load(), 2u);
}

// The first datagram's verdict: the path, the lines of the decision, and the
// attributes and traits the flow keeps.
TEST(UdpVerdictLines, FlowVerdictCarriesItsAttributesAndPrintsItsLines) {
  const RuntimeConfig config = make_config(sw(kNative | kRealtime, {"marathon.exe"}));
  base::ManualClock clock;
  // A Marathon server: a profile applies, so the flow goes native and the
  // route is asked with the flow pinned (a configured game process).
  const UdpFlowFacts server{v4("35.217.9.9"), 50001, filled(10), "marathon.exe", false};
  GameUdpRefusals refusals{0};
  GamePolicyLog log(clock, refusals);
  // An optional and not a bool, so that a route that was never asked for can be told from one
  // asked for with false.
  std::optional<bool> pinned;
  velt::testing::CapturedOutput capture;
  const UdpFlowVerdict v = udp_flow_verdict(server, log, config, [&](bool p) {
    pinned = p;
    return RouteTarget::tunnel("a");
  });
  // The cast compares only the base part, meaning the path. The attributes are checked separately
  // on the next line against a direct computation from the same facts.
  EXPECT_EQ(static_cast<const UdpVerdict&>(v), native("a"));
  EXPECT_EQ(v.attributes, udp_flow_attributes(server, config));
  EXPECT_EQ(pinned, std::optional<bool>(true));
  EXPECT_EQ(capture.err(), "") << "a native path prints its lines when it starts";
  const NativeFlowTraits traits = v.native_flow(config);
  EXPECT_EQ(traits.upstream, "a");
  EXPECT_EQ(traits.owner, server.owner);
  EXPECT_TRUE(traits.game_flow);

  // Its start and its set-up failure print what the reports print.
  GamePolicyLog expected_log(clock, refusals);
  // Runs one action under its own capture and returns what it wrote. The capture is local, so the
  // outputs of two calls cannot mix.
  const auto lines = [](const auto& print) {
    velt::testing::CapturedOutput c;
    print();
    return c.err();
  };
  EXPECT_EQ(lines([&] { v.native_started(log, config); }),
            lines([&] { report_native_start(expected_log, server, v.attributes, config); }));
  EXPECT_EQ(lines([&] { v.native_setup_failed(log, config, "no pool"); }),
            lines([&] { report_native_setup_failure(expected_log, server, config, "no pool"); }));

  // A refusal before routing prints its lines from the verdict; the route is
  // not asked.
  const RuntimeConfig off = make_config(sw(0, {"marathon.exe"}));
  GamePolicyLog off_log(clock, refusals);
  GamePolicyLog off_expected(clock, refusals);
  bool asked = false;
  // Declared outside the lambda because the verdict has to survive the capture in which it is
  // computed.
  UdpFlowVerdict refused;
  const std::string printed = lines([&] {
    refused = udp_flow_verdict(server, off_log, off, [&](bool) {
      asked = true;
      return RouteTarget::tunnel("a");
    });
  });
  EXPECT_EQ(static_cast<const UdpVerdict&>(refused), dropped(UdpReason::ProfileWithoutPermission));
  EXPECT_FALSE(asked);
  EXPECT_EQ(printed, lines([&] {
              report_first_datagram_verdict(off_expected, refused, server, udp_flow_attributes(server, off), off);
            }));
  // Guards the comparison above against passing only because both sides printed nothing.
  EXPECT_FALSE(printed.empty());

  // A direct flow's traits look at the first datagram's payload.
  const auto query = source_query();
  // A Source query with no owner and no game flag. The configuration does name a game process, so
  // configured_game_process being false shows that it depends on the owner and not on names merely
  // being configured.
  const UdpFlowFacts discovery{v4("8.8.8.8"), 27015, query, std::nullopt, false};
  GamePolicyLog direct_log(clock, refusals);
  const UdpFlowVerdict d = udp_flow_verdict(discovery, direct_log, config, [](bool) { return RouteTarget::direct(); });
  EXPECT_EQ(d.action, UdpAction::Direct);
  EXPECT_TRUE(d.direct_flow(config).opened_by_discovery);
  EXPECT_FALSE(d.direct_flow(config).configured_game_process);
}

// A native datagram's verdict hands the GameP2P machine the datagram and the
// flow's game and Discord flags.
TEST(UdpVerdictLines, NativeVerdictDescribesTheDatagramForGameP2p) {
  const RuntimeConfig config = make_config(sw(kNative));
  // The Discord owner and the game flag are set together to show that they reach the GameP2P
  // datagram as two separate flags, neither of them cancelling the other.
  const NativeFlowTraits discord = native_flow_traits("a", "Discord.exe", true, config);
  const net::TargetAddr open = v4("8.8.8.8");
  const auto payload = filled(30);
  const NativeDatagramVerdict v = native_datagram_verdict({open, 5000, payload}, discord, config,
                                                          [] { return RouteTarget::tunnel("a"); });
  EXPECT_EQ(v.action, UdpAction::Native);
  const GameP2pDatagram p = v.p2p_datagram(ep("10.7.0.2", 40000), ep("8.8.8.8", 5000));
  // Compares addresses, not values: the datagram refers to the caller's target without copying it.
  // The target must therefore stay alive for as long as the datagram is used.
  EXPECT_EQ(&p.target, &open);
  EXPECT_EQ(p.port, 5000);
  EXPECT_EQ(p.payload.size(), payload.size());
  EXPECT_EQ(p.app_source, ep("10.7.0.2", 40000));
  EXPECT_EQ(p.app_destination, ep("8.8.8.8", 5000));
  EXPECT_TRUE(p.game_flow);
  EXPECT_TRUE(p.discord);
}

// The text is compared whole, since the helper returns the line instead of printing it and no
// capture or log is involved.
TEST(UdpPathReports, DedicatedLine) {
  EXPECT_EQ(dedicated_association_line(v4("8.8.4.4"), 3478),
            "tun-udp: realtime target 8.8.4.4:3478 is using VELT UDP_ASSOCIATE (reliable tunnel)");
}

// A first datagram is screened before its owner is looked up: generic UDP/443
// (while blocking is on) is dropped, everything else goes on.
TEST(UdpVerdictFirstDatagram, ScreenDropsGenericUdp443Only) {
  const RuntimeConfig blocking = make_config(sw(kQuic));
  const RuntimeConfig open_config = make_config(sw());
  const net::TargetAddr open = v4("8.8.8.8");
  const net::TargetAddr discord = name("media.discord.gg");
  const auto q = quic();
  const auto s = stun();
  // This is the one combination that is dropped. Each check below changes a single part of it: a
  // STUN payload, a Discord name, port 8443, or blocking switched off. The action Tunnel only
  // means that the datagram goes on to be judged, not that the tunnel is its final path.
  EXPECT_EQ(first_datagram_screen({open, 443, q}, blocking), dropped(UdpReason::GenericUdp443));
  EXPECT_EQ(first_datagram_screen({open, 443, s}, blocking).action, UdpAction::Tunnel);
  EXPECT_EQ(first_datagram_screen({discord, 443, q}, blocking).action, UdpAction::Tunnel);
  EXPECT_EQ(first_datagram_screen({open, 8443, q}, blocking).action, UdpAction::Tunnel);
  EXPECT_EQ(first_datagram_screen({open, 443, q}, open_config).action, UdpAction::Tunnel);
}

// A native flow sends a realtime datagram twice only for a flow the
// dispatcher flagged, with duplication on, up to kNativeUdpDuplicateMax bytes.
TEST(UdpVerdictLaterDatagrams, RealtimeDuplicationNeedsTheGameFlagTheSwitchAndASmallPayload) {
  RuntimeConfig on = make_config(sw(kNative));
  on.native_udp_duplicate_realtime = true;
  // A copy of on with one switch changed, so a different answer can come only from duplication
  // being off.
  RuntimeConfig off = on;
  off.native_udp_duplicate_realtime = false;
  const NativeFlowTraits flagged = native_flow_traits("a", std::nullopt, true, on);
  // Carries an owner named like a game but not the dispatcher's flag, to show that the owner name
  // cannot stand in for the flag.
  const NativeFlowTraits unflagged = native_flow_traits("a", "game.exe", false, on);
  EXPECT_TRUE(duplicates_realtime_datagram(flagged, 0, on));
  // The limit is inclusive: a payload of exactly kNativeUdpDuplicateMax bytes is still sent twice
  // and one byte more is not. An empty payload also counts as small enough.
  EXPECT_TRUE(duplicates_realtime_datagram(flagged, kNativeUdpDuplicateMax, on));
  EXPECT_FALSE(duplicates_realtime_datagram(flagged, kNativeUdpDuplicateMax + 1, on));
  EXPECT_FALSE(duplicates_realtime_datagram(flagged, 100, off));
  EXPECT_FALSE(duplicates_realtime_datagram(unflagged, 100, on));
}

}  // namespace
}  // namespace velt::client::game
