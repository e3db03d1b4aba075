/*
 * Checks how one DNS query is turned into a reply: a fake address, a real lookup, an error code or
 * no answer at all. Most tests build a Fixture, change its state, send a request through ask and
 * decode the bytes with read_reply. Recording resolvers and a recording route installer show which
 * side effects happened on the way. Later tests cover the bypass routes pinned before a reply and
 * the bound on lookups in flight, where a manual clock decides when a lookup ends.
 */
#include "captured_output.hpp"
#include "velt/dns/split_dns.hpp"

#include <limits>
#include <thread>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::dns {
namespace {

using net::DnsAddressList;
using net::Ipv4Bytes;
using net::encode_dns_query;
using net::kDnsTypeA;
using net::kDnsTypeAaaa;
using net::read_dns_header;

using asio::awaitable;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;
using velt::testing::run_async_test;
using velt::testing::spawn;
using velt::testing::yield_until;
using namespace std::chrono_literals;

// Twice the 10 s given to a yield_until wait, so one stuck wait fails at its own check before the
// watchdog ends the test.
constexpr auto kWatchdog = 20000ms;

// Answers from a table and records the names asked.
class RecordingResolver final : public UpstreamResolver {
 public:
  // An empty answer list turns this into a resolver whose lookups fail.
  explicit RecordingResolver(std::vector<Ipv4Bytes> answer) : answer_(std::move(answer)) {}
  awaitable<base::Result<DnsAddressList, IoError>> make_upstream_query(std::string name, std::uint16_t qtype) override {
    {
      // The inner block releases the lock before the coroutine finishes.
      std::lock_guard lock(mu_);
      asked_.push_back(name);
      // Other query types have to be answered without going upstream, so one arriving here is a
      // failure in itself.
      EXPECT_EQ(qtype, kDnsTypeA);
    }
    // The empty list stands for a timeout, which lets one class play both the working and the
    // failing upstream.
    if (answer_.empty()) co_return base::err(IoError(IoErrorKind::TimedOut));
    co_return DnsAddressList(answer_);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::vector<Ipv4Bytes> answer_;
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// Answers every query with one address once the test's clock has moved on
// by a second; records the names asked.
class StalledResolver final : public UpstreamResolver {
 public:
  explicit StalledResolver(base::Clock& clock) : clock_(clock) {}
  awaitable<base::Result<DnsAddressList, IoError>> make_upstream_query(std::string, std::uint16_t) override {
    // Counted before the wait, so a test can see that a lookup has begun while it is still held
    // up.
    asked_.fetch_add(1);
    // With a manual clock the coroutine stays suspended here until the test advances the time.
    co_await clock_.sleep_for(1s);
    co_return DnsAddressList(std::vector<Ipv4Bytes>{{192, 0, 2, 10}});
  }
  std::size_t asked() const { return asked_.load(); }

 private:
  // Borrowed, so the clock has to outlive the resolver and its waiting lookups.
  base::Clock& clock_;
  std::atomic<std::size_t> asked_{0};
};

// The upstream is left out for actions that name none, such as block.
routing::RuleConfig rule(std::vector<std::string> exact, std::vector<std::string> suffix, std::string kind,
                         std::optional<std::string> upstream = std::nullopt) {
  routing::RuleConfig r;
  r.match_domain_exact = std::move(exact);
  r.match_domain_suffix = std::move(suffix);
  r.action = routing::ActionConfig{std::move(kind), std::move(upstream)};
  return r;
}

// A name that no rule matches goes direct. One blocked name lies under the media domain that
// otherwise gets short-lived fake addresses, so the table can show that blocking wins.
std::shared_ptr<const routing::RuleSet> rules() {
  routing::RoutingConfig cfg;
  cfg.default_action = routing::ActionConfig{"direct", std::nullopt};
  cfg.rules = {
      rule({}, {"proxied.test"}, "proxy", "up1"),
      rule({}, {"chained.test"}, "chain", "up1"),
      rule({"blocked.test", "blocked.discord.media"}, {}, "block"),
  };
  // The upstreams that exist; the proxy and chain rules refer to this id.
  const std::vector<std::string> ids{"up1"};
  auto compiled = routing::build_rule_engine(cfg, "up1", ids);
  EXPECT_TRUE(compiled.ok()) << compiled.error();
  return std::make_shared<const routing::RuleSet>(std::move(compiled).value());
}

// The two resolvers answer with different addresses, so a reply shows which one was asked. Both
// stay reachable here after the state takes them, so their recorded names can be read later.
struct Fixture {
  std::shared_ptr<RecordingResolver> direct = std::make_shared<RecordingResolver>(
      std::vector<Ipv4Bytes>{{192, 0, 2, 10}, {192, 0, 2, 11}});
  std::shared_ptr<RecordingResolver> geo = std::make_shared<RecordingResolver>(std::vector<Ipv4Bytes>{{192, 0, 2, 77}});
  std::shared_ptr<SplitDnsState> state = std::make_shared<SplitDnsState>(velt::testing::real_clock());

  // The switches, the geo resolver and the bypass sink keep their defaults until a test sets them.
  Fixture() {
    state->rule_set = rules();
    state->fake_ips = std::make_shared<FakeIpPool>(FakeIpPool::kDefaultCapacity, 30);
    state->direct_resolver = direct;
  }
  // Sets the suffixes and their resolver together, since the suffixes alone would leave matching
  // names with no resolver from here to go to.
  void with_geo(std::vector<std::string> suffixes) {
    state->geo_local_suffixes = std::move(suffixes);
    state->geo_local_resolver = geo;
  }
};

std::optional<Bytes> ask(std::shared_ptr<const SplitDnsState> state, Bytes request) {
  // The outer optional says whether the coroutine finished, the inner one whether it produced a
  // reply. Both empty cases come back as no reply.
  std::optional<std::optional<Bytes>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    out.emplace(co_await answer_dns_query(state, request));
  });
  return out.value_or(std::nullopt);
}

// What a reply says, read back from its bytes.
struct Seen {
  std::uint8_t rcode = 0;
  std::vector<std::string> addresses;
  std::vector<std::uint32_t> ttls;
};

Seen read_reply(const Bytes& reply) {
  Seen s;
  const auto h = read_dns_header(reply);
  EXPECT_TRUE(h.has_value());
  // EXPECT does not leave the function, so a header that cannot be read ends the decoding here
  // with what was gathered.
  if (!h) return s;
  // The response code is the low four bits of the flags.
  s.rcode = static_cast<std::uint8_t>(h->flags & 0x0F);
  const auto q = decode_dns_name(reply);
  EXPECT_TRUE(q.ok());
  if (!q.ok()) return s;
  // Skips the question's type and class, two bytes each, to reach the first answer record.
  std::size_t pos = q->qtype_offset + 4;
  for (int i = 0; i < h->ancount; ++i) {
    base::ByteReader r(base::ByteSpan(reply).subspan(pos));
    // Passes over name, type and class. This counts on the name being a two-byte compression
    // pointer; a name written out in full would shift all that follows.
    r.skip(2 + 2 + 2);
    s.ttls.push_back(*r.read_u32_be());
    const auto len = *r.read_u16_be();
    const auto data = *r.read_bytes(len);
    // Four data bytes are taken as an IPv4 address; data of another length is stepped over.
    if (len == 4) s.addresses.push_back(asio::ip::address_v4({data[0], data[1], data[2], data[3]}).to_string());
    // Twelve fixed bytes come before the data: 2 name, 2 type, 2 class, 4 TTL and 2 length. An A
    // record therefore moves the position by 16.
    pos += 12 + len;
  }
  return s;
}

TEST(SplitDns, DecisionTable) {
  // A row gives the query and the switches, then the response code, the source of the addresses
  // and the TTL the reply must have.
  struct Case {
    const char* what;
    std::string name;
    std::uint16_t qtype;
    bool fake_direct;
    bool split_direct_real_dns;
    std::vector<std::string> geo_suffixes;
    std::uint8_t rcode;
    // Says where the addresses must come from; None means that the reply carries no records.
    enum { None, Fake, Direct, Geo } answer;
    std::uint32_t ttl;
  };
  // The rows also fix which setting wins. fake_direct gives direct names a fake address unless
  // split_direct_real_dns is on as well, the media domain stays fake even with the latter on, and
  // a proxied name stays fake under a matching geo suffix. Blocking yields NXDOMAIN for A and AAAA
  // but not for type 15, which gets an empty reply.
  const std::vector<Case> cases = {
      {"proxied name: fake address with the pool's TTL", "www.proxied.test", kDnsTypeA, false, false, {}, 0, Case::Fake, 30},
      {"chained name: fake address", "Chained.Test", kDnsTypeA, false, false, {}, 0, Case::Fake, 30},
      {"blocked name: NXDOMAIN", "blocked.test", kDnsTypeA, false, false, {}, 3, Case::None, 0},
      {"blocked AAAA: NXDOMAIN", "blocked.test", kDnsTypeAaaa, false, false, {}, 3, Case::None, 0},
      {"proxied AAAA: no records", "proxied.test", kDnsTypeAaaa, false, false, {}, 0, Case::None, 0},
      {"direct AAAA: no records", "direct.example", kDnsTypeAaaa, true, true, {}, 0, Case::None, 0},
      {"MX of a proxied name: no records", "proxied.test", 15, false, false, {}, 0, Case::None, 0},
      {"MX of a blocked name: no records", "blocked.test", 15, false, false, {}, 0, Case::None, 0},
      {"direct, both switches off: real lookup", "direct.example", kDnsTypeA, false, false, {}, 0, Case::Direct, 30},
      {"direct, fake_direct: fake address", "direct.example", kDnsTypeA, true, false, {}, 0, Case::Fake, 30},
      {"direct, both on: real lookup", "direct.example", kDnsTypeA, true, true, {}, 0, Case::Direct, 30},
      {"direct, split only: real lookup", "direct.example", kDnsTypeA, false, true, {}, 0, Case::Direct, 30},
      {"voice-chat media name sent direct: fake with TTL 15", "x1.discord.media", kDnsTypeA, false, false, {}, 0,
       Case::Fake, 15},
      {"voice-chat media domain itself", "DISCORD.media.", kDnsTypeA, false, true, {}, 0, Case::Fake, 15},
      {"voice-chat media name blocked: NXDOMAIN", "blocked.discord.media", kDnsTypeA, false, false, {}, 3, Case::None, 0},
      {"geo-local suffix: geo resolver", "shop.local.example", kDnsTypeA, false, false, {"other.example", "local.example"},
       0, Case::Geo, 30},
      {"outside the geo-local suffixes: direct resolver", "shop.example", kDnsTypeA, false, false, {"local.example"}, 0,
       Case::Direct, 30},
      {"geo-local suffix of a proxied name: still fake", "a.proxied.test", kDnsTypeA, false, false, {"proxied.test"}, 0,
       Case::Fake, 30},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state->fake_direct = c.fake_direct;
    f.state->split_direct_real_dns = c.split_direct_real_dns;
    if (!c.geo_suffixes.empty()) f.with_geo(c.geo_suffixes);
    const auto reply = ask(f.state, *encode_dns_query(0x4242, c.name, c.qtype));
    ASSERT_TRUE(reply.has_value()) << c.what;
    const Seen seen = read_reply(*reply);
    EXPECT_EQ(seen.rcode, c.rcode) << c.what;
    std::vector<std::string> expected;
    if (c.answer == Case::Fake) expected = {"198.18.0.2"};
    if (c.answer == Case::Direct) expected = {"192.0.2.10", "192.0.2.11"};
    if (c.answer == Case::Geo) expected = {"192.0.2.77"};
    EXPECT_EQ(seen.addresses, expected) << c.what;
    // A reply without records has no TTL to check, so the 0 in those rows is a filler.
    for (auto ttl : seen.ttls) EXPECT_EQ(ttl, c.ttl) << c.what;
    // Checks the lookups as well as the answer: fake, blocked and empty replies must not cause a
    // query upstream.
    EXPECT_EQ(f.direct->asked().size(), c.answer == Case::Direct ? 1u : 0u) << c.what;
    EXPECT_EQ(f.geo->asked().size(), c.answer == Case::Geo ? 1u : 0u) << c.what;
    // The reply has to carry the request's id, of which this is the high byte.
    EXPECT_EQ((*reply)[0], 0x42) << c.what;
  }
}

TEST(SplitDns, FakeAddressesAreStableAndFailuresAreServfail) {
  // All these queries share one fixture, because the pool has to remember the names between them.
  Fixture f;
  const auto first = read_reply(*ask(f.state, *encode_dns_query(1, "a.proxied.test", kDnsTypeA)));
  const auto other = read_reply(*ask(f.state, *encode_dns_query(2, "b.proxied.test", kDnsTypeA)));
  // Differs from the first query in case alone, so it must get the address handed out then.
  const auto again = read_reply(*ask(f.state, *encode_dns_query(3, "A.Proxied.Test", kDnsTypeA)));
  EXPECT_EQ(first.addresses, std::vector<std::string>{"198.18.0.2"});
  EXPECT_EQ(other.addresses, std::vector<std::string>{"198.18.0.3"});
  EXPECT_EQ(again.addresses, first.addresses);

  // Replaces the resolver with one that fails, which must reach the client as an error reply
  // rather than as silence.
  f.state->direct_resolver = std::make_shared<RecordingResolver>(std::vector<Ipv4Bytes>{});
  const auto failed = read_reply(*ask(f.state, *encode_dns_query(4, "direct.example", kDnsTypeA)));
  EXPECT_EQ(failed.rcode, kRcodeServFail);
  EXPECT_TRUE(failed.addresses.empty());
}

TEST(SplitDns, MalformedRequests) {
  Fixture f;
  // A valid request that the broken ones are cut or altered from. Its first 12 bytes are the
  // header, and the question follows.
  const Bytes good = *encode_dns_query(7, "proxied.test", kDnsTypeA);
  Bytes two = good;
  // QDCOUNT takes bytes 4 and 5, high byte first, so index 5 is its low byte.
  two[5] = 2;  // QDCOUNT 2, the first question well-formed
  Bytes zero = good;
  zero[5] = 0;
  // The header alone, so there is no question to decode behind the wrong count.
  Bytes zero_bare(good.begin(), good.begin() + 12);
  zero_bare[5] = 0;
  // The question's name is the pointer c00c, which refers to offset 12, its own position, so it
  // cannot be decoded.
  Bytes two_broken = *base::from_hex("000701000002000000000000c00c00010001");
  struct Case {
    const char* what;
    Bytes request;
    std::optional<std::uint8_t> rcode;  // none: no reply
  };
  // The rule behind the rows: the first question must decode or the request is dropped. A wrong
  // question count is refused with a reply just when that question is readable, which is why the
  // two QDCOUNT 0 rows differ.
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), std::nullopt},
      {"header only", Bytes(good.begin(), good.begin() + 12), std::nullopt},
      {"compression pointer", *base::from_hex("000701000001000000000000c00c00010001"), std::nullopt},
      {"label length 0x40", *base::from_hex("00070100000100000000000040"), std::nullopt},
      {"name over 255 bytes", [] {
         // Starts from a 12-byte header that announces one question.
         Bytes m = *base::from_hex("000701000001000000000000");
         // Five labels of 63 letters take 5 * 64 = 320 bytes. Each label is within its own limit,
         // so it is the total length that breaks the rule.
         for (int i = 0; i < 5; ++i) {
           m.push_back(63);
           m.insert(m.end(), 63, 'a');
         }
         // Ends the name with the empty root label, then adds type A and class IN, so nothing but
         // the name's length is wrong.
         m.insert(m.end(), {0, 0, 1, 0, 1});
         return m;
       }(), std::nullopt},
      {"question cut short", Bytes(good.begin(), good.end() - 2), std::nullopt},
      {"QDCOUNT 2", two, kRcodeRefused},
      {"QDCOUNT 0 with a question", zero, kRcodeRefused},
      {"QDCOUNT 0 without a question", zero_bare, std::nullopt},
      {"QDCOUNT 2 with a broken question", two_broken, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reply = ask(f.state, c.request);
    if (!c.rcode) {
      EXPECT_FALSE(reply.has_value()) << c.what;
      // A dropped request has no bytes to read back.
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(read_reply(*reply).rcode, *c.rcode) << c.what;
    EXPECT_TRUE(read_reply(*reply).addresses.empty()) << c.what;
  }
  // Even the requests that carry a proxied name must be turned away before an address is assigned
  // to it.
  EXPECT_EQ(f.state->fake_ips->size(), 0u) << "no name reached the pool";
}

TEST(SplitDns, DomainMatchesSuffix) {
  struct Case {
    const char* name;
    const char* suffix;
    bool matches;
  };
  // Letter case and trailing dots are evened out in the name but not in the suffix, so
  // "Example.com" as a suffix matches nothing here. A match has to begin at a label boundary,
  // which rules out "badexample.com". An empty suffix matches a name that is empty once its dots
  // are gone, not every name.
  const Case cases[] = {
      {"example.com", "example.com", true},   {"www.Example.COM", "example.com", true},
      {"example.com..", "example.com", true}, {"badexample.com", "example.com", false},
      {"example.com", "Example.com", false},  {"com", "example.com", false},
      {"", "", true},                         {"", "com", false},
      {"example.com", "", false},             {"...", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_matches_suffix(c.name, c.suffix), c.matches) << c.name << " / " << c.suffix;
  }
}

// Records installations; fails for the addresses listed, and refuses every
// address from the call `exiting_from` on, as the host's routes do on the way
// out.
class RecordingInstaller final : public HostRouteInstaller {
 public:
  // Stands for a route that lasts as long as the object: destroying it notes the removal. It
  // points back to the installer without owning it, so the installer must outlive its routes.
  struct Route final : InstalledRoute {
    Route(RecordingInstaller* owner, std::string d) : owner(owner), destination(std::move(d)) {}
    ~Route() override { owner->deleted.push_back(destination); }
    RecordingInstaller* owner;
    std::string destination;
  };
  std::vector<std::string> failing;
  // The call from which on every address is refused.
  std::size_t exiting_from = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> installed;
  std::vector<std::string> deleted;
  // The thread of the latest call, kept to show that routes are not installed on the thread that
  // runs the query.
  std::thread::id caller;

  base::Result<std::unique_ptr<InstalledRoute>, HostRouteFailure> add_host_route(
      const std::string& destination, const asio::ip::address_v4& gateway) override {
    caller = std::this_thread::get_id();
    // Noted before the outcome is known, so this list holds the attempts, failed ones included.
    installed.push_back(destination + " via " + gateway.to_string());
    // The current call is already counted: exiting_from = 0 refuses the first call and 1 the
    // second.
    if (installed.size() > exiting_from) {
      // The true marks a refusal on the way out, which must stay unprinted. The failure below
      // leaves the flag at its default and is reported.
      return base::err(HostRouteFailure{"Io(system changes are being released)", true});
    }
    if (std::find(failing.begin(), failing.end(), destination) != failing.end()) {
      return base::err(HostRouteFailure{"CommandFailed { code: 1 }"});
    }
    return std::unique_ptr<InstalledRoute>(std::make_unique<Route>(this, destination));
  }
};

TEST(SplitDns, BypassRoutesArePinnedBeforeTheReply) {
  // A thread of its own for the installer's calls. Declared first, so it is destroyed after the
  // sink that uses its executor.
  asio::thread_pool blocking(1);
  auto installer = std::make_shared<RecordingInstaller>();
  // One of the two answered addresses fails, so a single reply covers both outcomes.
  installer->failing = {"192.0.2.11/32"};
  Fixture f;
  f.state->split_direct_real_dns = true;
  auto sink = std::make_shared<BypassRouteSink>(installer, asio::ip::make_address_v4("10.1.1.1"),
                                                blocking.get_executor());
  f.state->bypass_sink = sink;

  velt::testing::CapturedOutput capture;
  const auto reply = ask(f.state, *encode_dns_query(9, "direct.example", kDnsTypeA));
  const std::string err = capture.err();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(read_reply(*reply).addresses, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  // The failed address is listed too: a failure does not stop the remaining attempts, nor does it
  // take the address out of the reply.
  EXPECT_EQ(installer->installed, (std::vector<std::string>{"192.0.2.10/32 via 10.1.1.1", "192.0.2.11/32 via 10.1.1.1"}));
  EXPECT_EQ(err, "velt-dns: /32 bypass route 192.0.2.11/32 via 10.1.1.1 failed: CommandFailed { code: 1 }\n");
  EXPECT_NE(installer->caller, std::this_thread::get_id());
  // The failed route is not counted.
  EXPECT_EQ(sink->route_count(), 1u);

  // Answered again, installed again; without split_direct_real_dns, never.
  (void)capture.err();  // what came before is not looked at
  (void)ask(f.state, *encode_dns_query(10, "direct.example", kDnsTypeA));
  EXPECT_NE(capture.err().find("192.0.2.11/32 via 10.1.1.1 failed"), std::string::npos);
  // Two answers with two attempts each; addresses seen before are not skipped.
  EXPECT_EQ(installer->installed.size(), 4u);
  // The sink stays in place, so it is this switch that keeps the third answer from adding
  // attempts.
  f.state->split_direct_real_dns = false;
  (void)ask(f.state, *encode_dns_query(11, "direct.example", kDnsTypeA));
  EXPECT_EQ(installer->installed.size(), 4u);

  // Both references have to go before the sink is destroyed and its routes are released.
  f.state->bypass_sink.reset();
  sink.reset();
  // The .10 route went in twice and is removed twice. The .11 route never existed, so there is no
  // removal for it.
  EXPECT_EQ(installer->deleted, (std::vector<std::string>{"192.0.2.10/32", "192.0.2.10/32"}));
}

// On the way out every route is refused: a lookup under way then stops
// installing at the first refusal and prints nothing for it (not one line
// per address of its answer), and its answer still goes out. A failure of
// its own before that is reported as ever.
TEST(SplitDns, BypassRoutesRefusedOnTheWayOutPrintNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> failing;
    std::size_t exiting_from;
    // The attempts expected in order; the list ends with the first refusal.
    std::vector<std::string> tried;
    std::string err;
  };
  // In the first row the refusal of .10 means .11 is never tried. In the second .10 fails by
  // itself and is reported, then .11 meets the refusal and adds no line.
  const Case cases[] = {
      {"exiting from the first address", {}, 0, {"192.0.2.10/32 via 10.1.1.1"}, ""},
      {"exiting from the second address",
       {"192.0.2.10/32"},
       1,
       {"192.0.2.10/32 via 10.1.1.1", "192.0.2.11/32 via 10.1.1.1"},
       "velt-dns: /32 bypass route 192.0.2.10/32 via 10.1.1.1 failed: CommandFailed { code: 1 }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::thread_pool blocking(1);
    auto installer = std::make_shared<RecordingInstaller>();
    installer->failing = c.failing;
    installer->exiting_from = c.exiting_from;
    Fixture f;
    f.state->split_direct_real_dns = true;
    f.state->bypass_sink = std::make_shared<BypassRouteSink>(installer, asio::ip::make_address_v4("10.1.1.1"),
                                                             blocking.get_executor());
    velt::testing::CapturedOutput capture;
    const auto reply = ask(f.state, *encode_dns_query(9, "direct.example", kDnsTypeA));
    ASSERT_TRUE(reply.has_value());
    // The client gets both addresses although neither has a route.
    EXPECT_EQ(read_reply(*reply).addresses, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(installer->installed, c.tried);
    EXPECT_EQ(capture.err(), c.err);
    EXPECT_EQ(f.state->bypass_sink->route_count(), 0u);
  }
}

TEST(SplitDns, UpstreamLookupsInFlightAreBounded) {
  // Declared before the resolver and the state, which refer to it directly or through each other.
  base::ManualClock clock;
  auto stalled = std::make_shared<StalledResolver>(clock);
  Fixture f;
  f.state->direct_resolver = stalled;
  // Two slots, so that a third query is enough to pass the bound.
  f.state->upstream_lookups = std::make_shared<LookupSlots>(2);
  std::shared_ptr<const SplitDnsState> state = f.state;
  auto query = [&](std::uint16_t id, const char* name) {
    return answer_dns_query(state, *encode_dns_query(id, name, kDnsTypeA));
  };
  // A missing reply becomes a marker text, so a failed check tells it apart from a reply without
  // addresses.
  const auto addresses = [](const std::optional<Bytes>& reply) {
    return reply ? read_reply(*reply).addresses : std::vector<std::string>{"(no reply)"};
  };
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto first = spawn(ex, query(1, "one.example"));
    auto second = spawn(ex, query(2, "two.example"));
    std::function<bool()> both_asked = [&] { return stalled->asked() == 2; };
    // Both lookups must hold their slots before the third query is sent, or that one could take a
    // free slot and stall as well.
    CO_ASSERT(co_await yield_until(both_asked, 10s));
    EXPECT_EQ(state->upstream_lookups->in_flight(), 2u);

    // Beyond the bound: SERVFAIL without waiting and without a lookup.
    auto beyond = spawn(ex, query(3, "three.example"));
    // The clock has not moved and both slots are taken, so finishing now shows that the third
    // query did not queue for a slot.
    std::function<bool()> answered = [&] { return beyond.done(); };
    CO_ASSERT(co_await yield_until(answered, 10s));
    const auto refused = co_await beyond.join();
    CO_ASSERT(refused.has_value());
    EXPECT_EQ(read_reply(*refused).rcode, kRcodeServFail);
    EXPECT_EQ(stalled->asked(), 2u);

    // Finished lookups give their slots back.
    clock.advance(1s);
    const auto first_reply = co_await first.join();
    const auto second_reply = co_await second.join();
    EXPECT_EQ(addresses(first_reply), std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(addresses(second_reply), std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(state->upstream_lookups->in_flight(), 0u);
    auto later = spawn(ex, query(4, "four.example"));
    std::function<bool()> third_asked = [&] { return stalled->asked() == 3; };
    // The lookup has to be waiting on the clock before the time moves. An advance made earlier
    // would not count towards its second, and the join below would hang.
    CO_ASSERT(co_await yield_until(third_asked, 10s));
    clock.advance(1s);
    const auto later_reply = co_await later.join();
    EXPECT_EQ(addresses(later_reply), std::vector<std::string>{"192.0.2.10"});
  });
}

TEST(SplitDns, LookupSlotsHoldTheirBound) {
  // Uses the production bound, so the test keeps its meaning if that constant changes.
  LookupSlots slots(kMaxUpstreamLookups);
  for (std::size_t i = 0; i < kMaxUpstreamLookups; ++i) ASSERT_TRUE(slots.try_take()) << i;
  EXPECT_FALSE(slots.try_take());
  EXPECT_EQ(slots.in_flight(), kMaxUpstreamLookups);
  // Giving one slot back allows exactly one more take, and the attempt after that fails again.
  slots.give_back();
  EXPECT_TRUE(slots.try_take());
  EXPECT_FALSE(slots.try_take());
}

}  // namespace
}  // namespace velt::dns
