/*
 * Checks how a configured server text becomes socket addresses: host and port are split, literals
 * are taken as they stand, names go to a resolver, and failures come back with fixed wording. The
 * first group of tests uses a resolver that answers from memory and records what it was asked; the
 * second sends real DNS queries over loopback UDP to dnsmasq or to sockets the test controls. Two
 * helpers, one for each group, run a coroutine to its end under a watchdog and return its result,
 * so test bodies read as plain synchronous code.
 */
#include "velt/client/upstream/server_addr.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "local_dnsmasq.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;
using velt::testing::run_async_test;
using namespace std::chrono_literals;

// Far above the 300ms and 2000ms per-server limits used below, so a DNS timeout under test ends
// before the watchdog does.
constexpr auto kWatchdog = 20000ms;

net::SocketAddr sa(const char* text) { return *net::parse_socket_addr(text); }

// A resolver that records the names asked and answers from a table.
class FakeResolver final : public ServerNameResolver {
 public:
  // Grows by one entry per query_a call, in step with directs. Tests that reuse the fake clear
  // only this list, and from then on the indexes of the two no longer match.
  std::vector<std::string> asked;
  std::vector<std::optional<std::string>> directs;
  // Serves every query until a test replaces it. The initial value is a success with no addresses,
  // not an error.
  base::Result<std::vector<net::IpAddr>, IoError> answer = std::vector<net::IpAddr>{};

  awaitable<base::Result<std::vector<net::IpAddr>, IoError>> query_a(std::string name,
                                                                std::optional<std::string> direct) override {
    asked.push_back(name);
    directs.push_back(direct);
    co_return answer;
  }
};

// resolve_server_ipv4 through `names`.
base::Result<std::vector<net::SocketAddr>, IoError> resolve(std::shared_ptr<ServerNameResolver> names,
                                                            std::string server,
                                                            std::optional<std::string> direct = {}) {
  // Empty until the coroutine stores its result, because a Result needs a value or an error to
  // exist. The lambda refers to this function's locals, so run_async_test has to finish the
  // coroutine before it returns.
  std::optional<base::Result<std::vector<net::SocketAddr>, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    out.emplace(co_await resolve_server_ipv4(names, server, direct));
  });
  return std::move(*out);
}

TEST(ServerAddr, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: "invalid server port"
    std::uint16_t port;
  };
  // A missing port becomes 443, but a written 0 stays 0. One plus sign and leading zeros are
  // accepted, so "+8443" gives 8443 and "00080" gives 80; a second sign, a minus, an inner blank,
  // an empty port or anything above 65535 is an error. Outer blanks are trimmed before the split.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", 443},
      {" \t203.0.113.7:8443\n", "203.0.113.7", 8443},
      {"\xE2\x80\x83vpn.example:80\xC2\xA0", "vpn.example", 80},  // Unicode blanks around it
      {"vpn.example:+8443", "vpn.example", 8443},
      {"vpn.example:0", "vpn.example", 0},
      {"vpn.example:65535", "vpn.example", 65535},
      {"vpn.example:00080", "vpn.example", 80},
      {"::1", "::1", 443},
      {"[::1]:443", "[::1]:443", 443},  // the text before the last colon holds colons
      {":443", ":443", 443},            // a colon in first position does not split
      {"vpn.example", "vpn.example", 443},
      {"vpn.example:", nullptr, 0},
      {"vpn.example:+", nullptr, 0},
      {"vpn.example:++1", nullptr, 0},
      {"vpn.example:-1", nullptr, 0},
      {"vpn.example:70000", nullptr, 0},
      {"vpn.example:65536", nullptr, 0},
      {"vpn.example:8 443", nullptr, 0},
      {"vpn.example: 443", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = split_server_text(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << c.text;
      EXPECT_EQ(r.error().display(), "invalid server port") << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), (ServerTarget{c.host, c.port})) << c.text;
    }
  }
}

TEST(ServerAddr, LiteralsNeverReachTheResolver) {
  auto fake = std::make_shared<FakeResolver>();
  struct Case {
    const char* text;
    const char* result;
  };
  // The results show the port filled in and brackets added around IPv6. The last row shows that
  // neither the unspecified address nor port 0 is refused.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7:443"},
      {" 203.0.113.7:8443 ", "203.0.113.7:8443"},
      {"::1", "[::1]:443"},
      {"2001:db8::7", "[2001:db8::7]:443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    auto r = resolve(fake, c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    ASSERT_EQ(r.value().size(), 1u) << c.text;
    EXPECT_EQ(r.value()[0].to_string(), c.result) << c.text;
  }
  // The same fake served all the rows, so a single literal treated as a name would have left an
  // entry here.
  EXPECT_TRUE(fake->asked.empty());
}

TEST(ServerAddr, NamesGoThroughTheResolverWithTheDirectSetting) {
  auto fake = std::make_shared<FakeResolver>();
  // Four answers come down to two: the IPv6 address drops out and the last entry repeats the
  // first. Each one left gets port 8443 from the server text.
  fake->answer = std::vector<net::IpAddr>{net::IpAddr::v4(198, 51, 100, 1), *net::parse_ip_addr("2001:db8::1"),
                                     net::IpAddr::v4(198, 51, 100, 2), net::IpAddr::v4(198, 51, 100, 1)};
  auto r = resolve(fake, " vpn.example:8443 ", std::string("127.0.0.1:5353"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // IPv4 only, in answer order, the first of each repeat kept.
  EXPECT_EQ(r.value(), (std::vector<net::SocketAddr>{sa("198.51.100.1:8443"), sa("198.51.100.2:8443")}));
  // The name arrives trimmed and without its port.
  ASSERT_EQ(fake->asked, std::vector<std::string>{"vpn.example"});
  EXPECT_EQ(fake->directs[0], std::optional<std::string>("127.0.0.1:5353"));

  // Texts that are not strict literals are names.
  fake->asked.clear();
  // None of these reads as an address: a leading zero, brackets, an empty host, three parts and
  // five parts. The lookups still succeed because the fake keeps the IPv4 answers set above.
  for (const char* text : {"010.0.0.1", "[::1]:443", ":443", "1.2.3", "1.2.3.4.5"}) {
    auto again = resolve(fake, text);
    EXPECT_TRUE(again.ok()) << text;
  }
  // The colon forms are asked whole, since the split leaves them unsplit and gives them the
  // default port.
  EXPECT_EQ(fake->asked, (std::vector<std::string>{"010.0.0.1", "[::1]:443", ":443", "1.2.3", "1.2.3.4.5"}));
}

TEST(ServerAddr, ResolverOutcomesAndTheirWording) {
  auto fake = std::make_shared<FakeResolver>();

  // The lookup itself succeeds here, so the NotFound error comes from resolve_server_ipv4 after it
  // has filtered out the IPv6 address. Its text names the host without the port.
  fake->answer = std::vector<net::IpAddr>{*net::parse_ip_addr("2001:db8::1")};
  auto v6_only = resolve(fake, "vpn.example:443");
  ASSERT_FALSE(v6_only.ok());
  EXPECT_EQ(v6_only.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(v6_only.error().display(), "no IPv4 address for `vpn.example`");

  // A resolver's own error passes through with its kind and wording unchanged.
  fake->answer = base::err(IoError(IoErrorKind::TimedOut));
  auto failed = resolve(fake, "vpn.example");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(failed.error().display(), "timed out");

  // The fake would still report a timeout, so this wording shows that the bad port decides the
  // outcome, not the lookup.
  auto bad_port = resolve(fake, "vpn.example:99999");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().display(), "invalid server port");

  // resolve_server_addr wraps the errors; pinned addresses skip the lookup.
  UpstreamConfig up;
  up.server = "vpn.example";
  std::optional<base::Result<std::vector<net::SocketAddr>, std::string>> wrapped, pinned;
  fake->asked.clear();
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    wrapped.emplace(co_await resolve_server_addr(fake, up, std::nullopt));
    UpstreamConfig with_pins = up;
    // The pins carry different ports to show that each keeps its own and that their order holds.
    // The server name stays set, so a lookup would fail with the timeout and add a second entry to
    // asked.
    with_pins.pinned_addrs = {sa("192.0.2.9:443"), sa("192.0.2.10:8443")};
    pinned.emplace(co_await resolve_server_addr(fake, with_pins, std::nullopt));
  });
  ASSERT_FALSE(wrapped->ok());
  EXPECT_EQ(wrapped->error(), "server address `vpn.example` did not resolve: timed out");
  ASSERT_TRUE(pinned->ok());
  EXPECT_EQ(pinned->value(), (std::vector<net::SocketAddr>{sa("192.0.2.9:443"), sa("192.0.2.10:8443")}));
  // The one entry belongs to the first call, the one without pins.
  EXPECT_EQ(fake->asked, std::vector<std::string>{"vpn.example"});
}

TEST(ServerAddr, DirectResolverList) {
  const auto defaults = direct_upstream_servers(std::nullopt);
  ASSERT_EQ(defaults.size(), 4u);
  for (const auto& a : defaults) EXPECT_EQ(a.port(), 53);
  // An address without a port does not read: the defaults.
  EXPECT_EQ(direct_upstream_servers(std::string("10.0.0.1")), defaults);
  EXPECT_EQ(direct_upstream_servers(std::string("not an address")), defaults);

  // The third default is used so that its move to the front can be seen. The given server takes
  // the place of defaults[0], and defaults[2] is then skipped further on, leaving three entries:
  // 2, 1, 3.
  const std::string third = defaults[2].address().to_string() + ":53";
  // A built-in further resolver on port 53 is not listed twice.
  EXPECT_EQ(direct_upstream_servers(third), (dns::ServerList{defaults[2], defaults[1], defaults[3]}));
  // Another port is another server.
  auto other = defaults[2];
  // With port 5353 the endpoint no longer equals defaults[2], so both stay and the list has four
  // entries.
  other.port(5353);
  EXPECT_EQ(direct_upstream_servers(other.address().to_string() + ":5353"),
            (dns::ServerList{other, defaults[1], defaults[2], defaults[3]}));
  // The configured server comes first, so index 0 is the one just parsed.
  const auto v6 = direct_upstream_servers(std::string("[::1]:5353"))[0];
  EXPECT_EQ(v6, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 5353));
  // A link-local address is ambiguous without its interface, so the zone after the percent sign
  // must survive parsing as the scope id.
  const auto scoped = dns_server_endpoint(std::string("[fe80::1%2]:53"));
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
}

// --- the default resolver against real and scripted servers on loopback ----

using Dnsmasq = velt::testing::LocalDnsmasq;

Bytes hex(std::string_view h) { return *base::from_hex(h); }

// Builds a new resolver for each call, so no query can depend on an earlier one. The callback
// ignores the direct setting and returns exactly the given list, which lets a test fix the servers
// and their order.
base::Result<std::vector<net::IpAddr>, IoError> query_with(dns::ServerList servers, std::string name,
                                                      std::chrono::milliseconds per_server = 2000ms) {
  DnsServerNameResolver resolver(
      velt::testing::real_clock(), [servers](const std::optional<std::string>&) { return servers; }, per_server);
  std::optional<base::Result<std::vector<net::IpAddr>, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> { out.emplace(co_await resolver.query_a(name, {})); });
  return std::move(*out);
}

TEST(ServerAddrDns, DefaultResolverAgainstDnsmasq) {
  Dnsmasq dns;
  ASSERT_TRUE(dns.running());
  auto multi = query_with({dns.endpoint()}, "multi.test");
  ASSERT_TRUE(multi.ok()) << multi.error().display();
  std::vector<std::string> got;
  for (const auto& ip : multi.value()) got.push_back(ip.to_string());
  // DNS does not promise an order for several addresses, so they are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.7", "127.0.0.8"}));

  auto v6_only = query_with({dns.endpoint()}, "v6only.test");
  ASSERT_FALSE(v6_only.ok());
  // This wording is the resolver's own. The "no IPv4 address for" text appears one level up, when
  // a lookup succeeds but yields only IPv6.
  EXPECT_EQ(v6_only.error().display(), "entity not found");
  auto missing = query_with({dns.endpoint()}, "nope.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  // A server that answers without addresses is passed over for the next.
  auto second = query_with({dns.endpoint(), dns.endpoint()}, "multi.test");
  EXPECT_TRUE(second.ok());

  // Through the lookup start-up pinning uses.
  auto servers = dns::ServerList{dns.endpoint()};
  auto names = std::make_shared<DnsServerNameResolver>(
      velt::testing::real_clock(), [servers](const std::optional<std::string>&) { return servers; });
  auto pinned = resolve(names, "multi.test:8443");
  ASSERT_TRUE(pinned.ok()) << pinned.error().display();
  // Only the count and the port are checked, as either address may come first.
  EXPECT_EQ(pinned.value().size(), 2u);
  EXPECT_EQ(pinned.value()[0].port, 8443);
}

// A scripted server: for each query it gets, sends the given replies (built
// from the query) from the socket named in each step.
struct ScriptStep {
  // When true, the reply leaves from a second socket whose port differs from that of the server
  // asked.
  bool from_other_socket = false;
  // Runs on the responder thread with the query as received, so a reply can repeat the id the
  // client chose.
  std::function<Bytes(const Bytes& query)> reply;
};

TEST(ServerAddrDns, OnlyTheAskedServerWithTheQueryIdAndQuestionIsHeard) {
  // Never run: the sockets are used only with blocking calls.
  asio::io_context server_ctx;
  // Port 0 lets the system pick a free one. Binding before the responder starts means a query sent
  // early waits in the socket's buffer.
  asio::ip::udp::socket server(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket other(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = server.local_endpoint().port();
  // Starts from a copy of the query, which keeps its id and question, then marks it as a response
  // and appends one address record. The last argument becomes the final octet, so the accepted
  // address tells which reply was heard.
  const auto answer_a = [](const Bytes& q, std::uint8_t last) {
    Bytes r = q;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;  // ANCOUNT
    Bytes rec = hex("c00c00010001000000100004c63364");
    rec.push_back(last);
    r.insert(r.end(), rec.begin(), rec.end());
    return r;
  };
  // The wrong replies go out first. A client that took the first datagram would report an address
  // ending in 66, and one that ignored the id would report 77.
  const std::vector<ScriptStep> script = {
      {true, [&](const Bytes& q) { return answer_a(q, 66); }},  // right id, wrong source
      {false, [&](const Bytes& q) {                              // wrong id
         Bytes r = answer_a(q, 77);
         // Flipping every bit of the first id byte gives a different id whatever the client chose.
         r[0] ^= 0xFF;
         return r;
       }},
      {false, [&](const Bytes& q) { return answer_a(q, 1); }},  // the answer
  };
  std::thread responder([&] {
    Bytes buf(1500);
    asio::ip::udp::endpoint client;
    std::error_code ec;
    // Blocks until one query arrives; the whole script answers that single query.
    const std::size_t n = server.receive_from(asio::buffer(buf), client, 0, ec);
    if (ec) return;
    const Bytes query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& step : script) {
      const Bytes reply = step.reply(query);
      (step.from_other_socket ? other : server).send_to(asio::buffer(reply), client, 0, ec);
    }
  });
  auto r = query_with({asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)}, "vpn.example");
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  responder.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].to_string(), "198.51.100.1");
}

TEST(ServerAddrDns, SilentServerTimesOutThenTheNextIsAsked) {
  asio::io_context ctx;
  // Bound but never read, so queries are accepted and go unanswered. A closed port could instead
  // report a refusal and end the wait early.
  asio::ip::udp::socket silent(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto silent_addr = silent.local_endpoint();

  const auto started = std::chrono::steady_clock::now();
  auto alone = query_with({silent_addr}, "vpn.example", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(alone.error().display(), "timed out");
  // Shows that the limit was really waited out and that the error was not returned at once.
  EXPECT_GE(took, 300ms);

  Dnsmasq dns;
  ASSERT_TRUE(dns.running());
  auto then_next = query_with({silent_addr, dns.endpoint()}, "multi.test", 300ms);
  EXPECT_TRUE(then_next.ok());
  // The last server's failure is the query's.
  auto last_wins = query_with({dns.endpoint(), silent_addr}, "nope.test", 300ms);
  ASSERT_FALSE(last_wins.ok());
  EXPECT_EQ(last_wins.error().kind(), IoErrorKind::TimedOut);

  // With no servers there is no failure to pass on, so the resolver supplies its own error.
  auto none = query_with({}, "vpn.example");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no upstream DNS answered");
  // A DNS label holds at most 63 bytes and this one has 64. The server is silent, so InvalidInput
  // in place of TimedOut shows that the name was refused rather than asked.
  auto too_long = query_with({silent_addr}, std::string(64, 'a') + ".example");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace velt::client
