/*
 * Checks which servers end up in an upstream list and in what order, and how UdpUpstreamResolver
 * handles the replies, errors and silence it meets. The list test compares plain values. Most
 * other tests call query, which runs one lookup to its end, against a dnsmasq the test starts or a
 * ScriptedServer whose thread sends prepared datagrams. The timeout test drives the resolver
 * itself on a manual clock, so it need not wait out the 2 s limit.
 */
#include "velt/dns/upstream_resolver.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#ifndef _WIN32
#include "local_dnsmasq.hpp"
#endif
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::dns {
namespace {

using net::DnsAddressList;
using net::Ipv4Bytes;
using net::Ipv6Bytes;
using net::kDnsTypeA;
using net::kDnsTypeAaaa;

using asio::awaitable;
using asio::ip::udp;
using base::Bytes;
using base::IoError;
using base::IoErrorKind;
using velt::testing::run_async_test;
using namespace std::chrono_literals;

// Ten times the default limit of query, so a lookup that ends through its own limit does so well
// before this.
constexpr auto kWatchdog = 20000ms;

udp::endpoint ep(const char* ip, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); }

// Runs one lookup on the real clock and blocks until it ends. The coroutine refers to resolver,
// name and out in this frame, so it must be finished when run_async_test returns. Its result
// travels through out, which has to be filled before the dereference below.
base::Result<DnsAddressList, IoError> query(ServerList servers, std::string name, std::uint16_t qtype,
                                         base::Clock::Duration limit = 2s) {
  UdpUpstreamResolver resolver(std::move(servers), velt::testing::real_clock(), limit);
  std::optional<base::Result<DnsAddressList, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    out.emplace(co_await resolver.make_upstream_query(name, qtype));
  });
  return std::move(*out);
}

// Keeps the order of the list, so a caller that does not care about order sorts the result itself.
// Whatever is not IPv4 is taken as IPv6, and std::get would throw on a third kind.
std::vector<std::string> texts(const DnsAddressList& list) {
  std::vector<std::string> out;
  if (const auto* v4 = std::get_if<std::vector<Ipv4Bytes>>(&list)) {
    for (const auto& a : *v4) out.push_back(asio::ip::address_v4(a).to_string());
  } else {
    for (const auto& a : std::get<std::vector<Ipv6Bytes>>(list)) out.push_back(asio::ip::address_v6(a).to_string());
  }
  return out;
}

TEST(UpstreamResolverLists, DirectAndGeoLocal) {
  const auto& b = builtin_resolvers();
  const auto A = udp::endpoint(b.general, 53);
  const auto B = udp::endpoint(b.further[0], 53);
  const auto C = udp::endpoint(b.further[1], 53);
  const auto D = udp::endpoint(b.further[2], 53);
  // Same address as C on another port. A default server is dropped only if address and port both
  // match the configured one: C gives {C, B, D}, while C5353 gives {C5353, B, C, D}.
  auto C5353 = C;
  C5353.port(5353);
  const auto local = ep("127.0.0.1", 5300);
  struct Case {
    const char* what;
    ServerList got;
    ServerList expected;
  };
  // A configured server goes first. In the direct list it takes the place of A, whatever server it
  // is; the geo-local list has no A, so it is put before B, C and D. A default equal to it is not
  // listed twice.
  const Case cases[] = {
      {"direct, nothing configured", direct_upstream_list(std::nullopt), {A, B, C, D}},
      {"direct, a local server", direct_upstream_list(local), {local, B, C, D}},
      {"direct, C on port 53", direct_upstream_list(C), {C, B, D}},
      {"direct, C on another port", direct_upstream_list(C5353), {C5353, B, C, D}},
      {"direct, A configured is not repeated", direct_upstream_list(A), {A, B, C, D}},
      {"geo-local, nothing configured", geo_local_upstream_list(std::nullopt), {B, C, D}},
      {"geo-local, B on port 53", geo_local_upstream_list(B), {B, C, D}},
      {"geo-local, a local server", geo_local_upstream_list(local), {local, B, C, D}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  for (const auto& server : direct_upstream_list(std::nullopt)) EXPECT_FALSE(server.address().is_loopback());
}

// The reference server, dnsmasq, is a Linux program the test starts itself.
#ifndef _WIN32
TEST(UpstreamResolver, AgainstDnsmasq) {
  velt::testing::LocalDnsmasq dns;
  ASSERT_TRUE(dns.running());
  auto a = query({dns.endpoint()}, "multi.test", kDnsTypeA);
  ASSERT_TRUE(a.ok()) << a.error().display();
  auto got = texts(a.value());
  // The test asks for both addresses but not for an order of the records.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.7", "127.0.0.8"}));

  // The upper-case letters check that a name is found whatever its case.
  auto aaaa = query({dns.endpoint()}, "V6ONLY.test", kDnsTypeAaaa);
  ASSERT_TRUE(aaaa.ok()) << aaaa.error().display();
  EXPECT_EQ(texts(aaaa.value()), std::vector<std::string>{"::1"});

  // No addresses of the asked type, and a name that does not exist: not found.
  for (const auto& [name, qtype] : {std::pair{"multi.test", kDnsTypeAaaa}, std::pair{"nope.test", kDnsTypeA}}) {
    auto none = query({dns.endpoint()}, name, qtype);
    ASSERT_FALSE(none.ok()) << name;
    EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound) << name;
    EXPECT_EQ(none.error().display(), "entity not found") << name;
  }
  // The first server without an answer is passed over.
  auto second = query({dns.endpoint(), dns.endpoint()}, "nope.test", kDnsTypeA);
  EXPECT_FALSE(second.ok());
  auto v6_server = query({ep("::1", dns.port()), dns.endpoint()}, "multi.test", kDnsTypeA);
  EXPECT_TRUE(v6_server.ok()) << "an IPv6 server fails on the IPv4 socket and the next is asked";

  dns.stop();
  // The short limit matters when no ICMP error arrives: the lookup then ends after 300 ms instead
  // of 2 s.
  auto stopped = query({dns.endpoint()}, "multi.test", kDnsTypeA, 300ms);
  ASSERT_FALSE(stopped.ok());
  // A port without a listener answers with an ICMP error or nothing.
  EXPECT_TRUE(stopped.error().kind() == IoErrorKind::ConnectionRefused ||
              stopped.error().kind() == IoErrorKind::TimedOut)
      << stopped.error().debug();
}
#endif

// A scripted server on loopback: answers the first query it gets with the
// datagrams `script` builds from it, each from the server's socket or from
// another one.
class ScriptedServer {
 public:
  struct Step {
    // The other socket has the same address but a different port, so a client can tell its
    // datagrams apart only by the source port.
    bool from_other_socket = false;
    std::function<Bytes(const Bytes& query)> reply;
  };

  // Both sockets are bound before the thread starts, with ports picked by the system. So
  // endpoint() is valid at once, and a query that arrives before the thread waits for it is queued
  // by the socket.
  explicit ScriptedServer(std::vector<Step> script)
      : server_(ctx_, ep("127.0.0.1", 0)), other_(ctx_, ep("127.0.0.1", 0)), script_(std::move(script)) {
    thread_ = std::thread([this] {
      Bytes buf(1500);
      udp::endpoint client;
      std::error_code ec;
      const std::size_t n = server_.receive_from(asio::buffer(buf), client, 0, ec);
      if (ec) return;
      const Bytes q(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // One query sets off the whole script, in order and without waiting between steps. A failed
      // send is ignored and the next step still runs.
      for (const auto& step : script_) {
        const Bytes reply = step.reply(q);
        (step.from_other_socket ? other_ : server_).send_to(asio::buffer(reply), client, 0, ec);
      }
    });
  }
  // The shutdown wakes a thread still waiting for its query; the sockets
  // close only once the thread, which may still be sending, has ended.
  ~ScriptedServer() {
    std::error_code ec;
    server_.shutdown(udp::socket::shutdown_both, ec);
    thread_.join();
  }
  udp::endpoint endpoint() const { return server_.local_endpoint(); }

 private:
  // Declared before the sockets because it must outlive them, and members are destroyed in reverse
  // order. It is not run, since the thread makes blocking calls only.
  asio::io_context ctx_;
  udp::socket server_;
  udp::socket other_;
  std::vector<Step> script_;
  std::thread thread_;
};

// The query turned into an answer with one A record for 198.51.100.`last`.
Bytes answer_a(const Bytes& q, std::uint8_t last) {
  // The record is appended at the very end, so the query must end with its question. Bytes 2 and 3
  // become a response with RD and RA set and code 0; only the low byte of ANCOUNT is written, the
  // high one being zero in a query.
  Bytes r = q;
  r[2] = 0x81;
  r[3] = 0x80;
  r[7] = 1;  // ANCOUNT
  // A pointer to the name at offset 12, type A, class IN, a TTL of 16 s, length 4 and the first
  // three address bytes. With `last` the record is 16 bytes long.
  const Bytes rec = *base::from_hex("c00c00010001000000100004c63364");
  r.insert(r.end(), rec.begin(), rec.end());
  r.push_back(last);
  return r;
}

TEST(UpstreamResolver, AnswersThatAreNotTheAnswerOrAreBroken) {
  struct Case {
    const char* what;
    std::vector<ScriptedServer::Step> script;
    std::optional<std::string> address;  // else the error text
    std::string error;
  };
  // Decoys carry their own last byte, 66 or 77, so accepting one would show up as a wrong address
  // and not pass for the real answer.
  const std::vector<Case> cases = {
      {"another socket, another id, then the answer",
       {{true, [](const Bytes& q) { return answer_a(q, 66); }},
        {false,
         [](const Bytes& q) {
           Bytes r = answer_a(q, 77);
           // Flipping every bit of the first id byte makes the id differ from the query's,
           // whatever that was.
           r[0] ^= 0xFF;
           return r;
         }},
        {false, [](const Bytes& q) { return answer_a(q, 1); }}},
       "198.51.100.1",
       ""},
      {"second record cut short",
       {{false,
         [](const Bytes& q) {
           Bytes r = answer_a(q, 1);
           // Announces two records where one follows. The good first record must not rescue the
           // reply.
           r[7] = 2;
           return r;
         }}},
       std::nullopt,
       "invalid data"},
      {"an A record of another class is no address",
       {{false,
         [](const Bytes& q) {
           Bytes r = answer_a(q, 1);
           // The record fills the last 16 bytes and the low byte of its class is at offset 5 in
           // it, hence 16 - 5 = 11 from the end.
           r[r.size() - 11] = 3;  // class CH
           return r;
         }}},
       std::nullopt,
       "entity not found"},
      {"a datagram over 1500 bytes",
       {{false,
         [](const Bytes& q) {
           Bytes r = answer_a(q, 1);
           r.resize(1501, 0);
           return r;
         }}},
       std::nullopt,
       velt::testing::message_too_long_text()},
      {"exactly 1500 bytes fits",
       {{false,
         [](const Bytes& q) {
           Bytes r = answer_a(q, 9);
           r.resize(1500, 0);  // trailing bytes after the records are not read
           return r;
         }}},
       "198.51.100.9",
       ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because a server answers one query and its thread then ends.
    ScriptedServer server(c.script);
    auto r = query({server.endpoint()}, "vpn.example", kDnsTypeA);
    if (c.address) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      EXPECT_EQ(texts(r.value()), std::vector<std::string>{*c.address}) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
  }
}

TEST(UpstreamResolver, SilentServerCostsTheAttemptLimit) {
  asio::io_context ctx;
  // Bound but not read, so the query is accepted by the system and no ICMP error ends the wait
  // early.
  udp::socket silent(ctx, ep("127.0.0.1", 0));
  base::ManualClock clock;
  UdpUpstreamResolver resolver({silent.local_endpoint()}, clock);
  std::optional<base::Result<DnsAddressList, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    // Spawned beside this coroutine, not awaited, because this one has to move the clock while the
    // lookup is waiting.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> awaitable<void> { out.emplace(co_await resolver.make_upstream_query("vpn.example", kDnsTypeA)); },
        asio::detached);
    // The clock may move only once the lookup has set its alarm; otherwise the time advanced would
    // not count towards the limit.
    std::function<bool()> waiting = [&] { return clock.pending_alarms() == 1; };
    EXPECT_TRUE(co_await velt::testing::yield_until(waiting));
    clock.advance(1999ms);
    EXPECT_EQ(clock.pending_alarms(), 1u) << "still waiting just before 2 s";
    EXPECT_FALSE(out.has_value());
    clock.advance(1ms);
    // The alarm only makes the lookup ready to go on; yielding gives it the turn in which it fills
    // out.
    std::function<bool()> done = [&] { return out.has_value(); };
    EXPECT_TRUE(co_await velt::testing::yield_until(done));
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().display(), "timed out");
}

TEST(UpstreamResolver, EmptyListAndUnwritableNames) {
  auto none = query({}, "vpn.example", kDnsTypeA);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(none.error().display(), "no upstream DNS answered");
  // A label holds at most 63 bytes, so 64 is the shortest that fails. Nothing has to listen on the
  // port: the error kind shows that the name was refused, not that the network failed.
  auto too_long = query({ep("127.0.0.1", 9)}, std::string(64, 'a') + ".example", kDnsTypeA);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
  // Names with an empty label, and the root, are not asked for either.
  for (const char* name : {"a..b", ".vpn.example", "", "."}) {
    auto empty_label = query({ep("127.0.0.1", 9)}, name, kDnsTypeA);
    ASSERT_FALSE(empty_label.ok()) << name;
    EXPECT_EQ(empty_label.error().kind(), IoErrorKind::InvalidInput) << name;
    EXPECT_EQ(empty_label.error().display(), "name is not a valid DNS name") << name;
  }
}

}  // namespace
}  // namespace velt::dns
