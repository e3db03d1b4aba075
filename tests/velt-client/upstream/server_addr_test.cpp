#include "velt/client/upstream/server_addr.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "velt_testing.hpp"
#include "test_bytes.hpp"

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

constexpr auto kWatchdog = 20000ms;

SocketAddr sa(const char* text) { return *parse_socket_addr(text); }

// A resolver that records the names asked and answers from a table.
class FakeResolver final : public ServerNameResolver {
 public:
  std::vector<std::string> asked;
  std::vector<std::optional<std::string>> directs;
  base::Result<std::vector<IpAddr>, IoError> answer = std::vector<IpAddr>{};

  awaitable<base::Result<std::vector<IpAddr>, IoError>> query_a(std::string name,
                                                                std::optional<std::string> direct) override {
    asked.push_back(name);
    directs.push_back(direct);
    co_return answer;
  }
};

// Installs a resolver for one test and puts the default back afterwards.
class ResolverScope {
 public:
  explicit ResolverScope(std::shared_ptr<ServerNameResolver> r) { set_server_name_resolver(std::move(r)); }
  ~ResolverScope() { set_server_name_resolver(nullptr); }
};

base::Result<std::vector<SocketAddr>, IoError> resolve(std::string server, std::optional<std::string> direct = {}) {
  std::optional<base::Result<std::vector<SocketAddr>, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    out.emplace(co_await resolve_server_ipv4(server, direct));
  });
  return std::move(*out);
}

TEST(ServerAddr, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: "invalid server port"
    std::uint16_t port;
  };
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
  ResolverScope scope(fake);
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7:443"},
      {" 203.0.113.7:8443 ", "203.0.113.7:8443"},
      {"::1", "[::1]:443"},
      {"2001:db8::7", "[2001:db8::7]:443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    ASSERT_EQ(r.value().size(), 1u) << c.text;
    EXPECT_EQ(r.value()[0].to_string(), c.result) << c.text;
  }
  EXPECT_TRUE(fake->asked.empty());
}

TEST(ServerAddr, NamesGoThroughTheResolverWithTheDirectSetting) {
  auto fake = std::make_shared<FakeResolver>();
  ResolverScope scope(fake);
  fake->answer = std::vector<IpAddr>{IpAddr::v4(198, 51, 100, 1), *parse_ip_addr("2001:db8::1"),
                                     IpAddr::v4(198, 51, 100, 2), IpAddr::v4(198, 51, 100, 1)};
  auto r = resolve(" vpn.example:8443 ", std::string("127.0.0.1:5353"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // IPv4 only, in answer order, the first of each repeat kept.
  EXPECT_EQ(r.value(), (std::vector<SocketAddr>{sa("198.51.100.1:8443"), sa("198.51.100.2:8443")}));
  ASSERT_EQ(fake->asked, std::vector<std::string>{"vpn.example"});
  EXPECT_EQ(fake->directs[0], std::optional<std::string>("127.0.0.1:5353"));

  // Texts that are not strict literals are names.
  fake->asked.clear();
  for (const char* text : {"010.0.0.1", "[::1]:443", ":443", "1.2.3", "1.2.3.4.5"}) {
    auto again = resolve(text);
    EXPECT_TRUE(again.ok()) << text;
  }
  EXPECT_EQ(fake->asked, (std::vector<std::string>{"010.0.0.1", "[::1]:443", ":443", "1.2.3", "1.2.3.4.5"}));
}

TEST(ServerAddr, ResolverOutcomesAndTheirWording) {
  auto fake = std::make_shared<FakeResolver>();
  ResolverScope scope(fake);

  fake->answer = std::vector<IpAddr>{*parse_ip_addr("2001:db8::1")};
  auto v6_only = resolve("vpn.example:443");
  ASSERT_FALSE(v6_only.ok());
  EXPECT_EQ(v6_only.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(v6_only.error().display(), "no IPv4 address for `vpn.example`");

  fake->answer = base::err(IoError(IoErrorKind::TimedOut));
  auto failed = resolve("vpn.example");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(failed.error().display(), "timed out");

  auto bad_port = resolve("vpn.example:99999");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().display(), "invalid server port");

  // resolve_server_addr wraps the errors; pinned addresses skip the lookup.
  UpstreamConfig up;
  up.server = "vpn.example";
  std::optional<base::Result<std::vector<SocketAddr>, std::string>> wrapped, pinned;
  fake->asked.clear();
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    wrapped.emplace(co_await resolve_server_addr(up, std::nullopt));
    UpstreamConfig with_pins = up;
    with_pins.pinned_addrs = {sa("192.0.2.9:443"), sa("192.0.2.10:8443")};
    pinned.emplace(co_await resolve_server_addr(with_pins, std::nullopt));
  });
  ASSERT_FALSE(wrapped->ok());
  EXPECT_EQ(wrapped->error(), "server address `vpn.example` did not resolve: timed out");
  ASSERT_TRUE(pinned->ok());
  EXPECT_EQ(pinned->value(), (std::vector<SocketAddr>{sa("192.0.2.9:443"), sa("192.0.2.10:8443")}));
  EXPECT_EQ(fake->asked, std::vector<std::string>{"vpn.example"});
}

TEST(ServerAddr, DirectResolverList) {
  const auto defaults = direct_upstream_list(std::nullopt);
  ASSERT_EQ(defaults.size(), 4u);
  for (const auto& a : defaults) EXPECT_EQ(a.port, 53);
  // An address without a port does not read: the defaults.
  EXPECT_EQ(direct_upstream_list(std::string("10.0.0.1")), defaults);
  EXPECT_EQ(direct_upstream_list(std::string("not an address")), defaults);

  const std::string third = defaults[2].to_string();
  // A built-in further resolver on port 53 is not listed twice.
  EXPECT_EQ(direct_upstream_list(third),
            (std::vector<SocketAddr>{defaults[2], defaults[1], defaults[3]}));
  // Another port is another server.
  SocketAddr other = defaults[2];
  other.port = 5353;
  EXPECT_EQ(direct_upstream_list(other.to_string()),
            (std::vector<SocketAddr>{other, defaults[1], defaults[2], defaults[3]}));
  EXPECT_EQ(direct_upstream_list(std::string("[::1]:5353"))[0].to_string(), "[::1]:5353");
}

// --- the A query and its answer --------------------------------------------

using velt::testing::hex;

TEST(ServerAddrDns, QueryEncoding) {
  EXPECT_EQ(base::to_hex(encode_a_query(0x1234, "a..b.")),
            "123401000001000000000000" "0161" "0162" "00" "0001" "0001");
  EXPECT_EQ(base::to_hex(encode_a_query(1, "Vpn.Example")),
            "000101000001000000000000" "0356706e" "074578616d706c65" "00" "0001" "0001");
}

TEST(ServerAddrDns, ReplyAcceptanceAndParsing) {
  const Bytes query = encode_a_query(0xBEEF, "vpn.example");
  const std::string q = "0376706e076578616d706c650000010001";  // the question
  const std::string a1 = "c00c00010001000000100004c6336401";        // 198.51.100.1
  const std::string a2 = "c00c00010001000000100004c6336402";        // 198.51.100.2
  const std::string cname = "c00c0005000100000010000603777777c00c";  // CNAME www.<name>
  const std::string aaaa = "c00c001c00010000001000102001" "0db8000000000000000000000001";
  struct Case {
    const char* what;
    std::string reply;
    enum { Ignored, Invalid, Addresses } expect;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"two A records", "beef81800001000200000000" + q + a1 + a2, Case::Addresses, {"198.51.100.1", "198.51.100.2"}},
      {"CNAME then A", "beef81800001000200000000" + q + cname + a2, Case::Addresses, {"198.51.100.2"}},
      {"repeats kept", "beef81800001000200000000" + q + a1 + a1, Case::Addresses, {"198.51.100.1", "198.51.100.1"}},
      {"AAAA only", "beef81800001000100000000" + q + aaaa, Case::Addresses, {}},
      {"NXDOMAIN", "beef81830001000000000000" + q, Case::Addresses, {}},
      {"question in other case", "beef81800001000100000000" + std::string("0356504e074578616d706c650000010001") + a1,
       Case::Addresses, {"198.51.100.1"}},
      {"second record cut short", "beef81800001000200000000" + q + a1 + a2.substr(0, 20), Case::Invalid, {}},
      {"record count beyond the end", "beef81800001000300000000" + q + a1 + a2, Case::Invalid, {}},
      {"other id", "beee81800001000100000000" + q + a1, Case::Ignored, {}},
      {"not a response", "beef01000001000100000000" + q + a1, Case::Ignored, {}},
      {"other question", "beef81800001000100000000" + std::string("0376706e076578616d706c650000010002") + a1,
       Case::Ignored, {}},
      {"other name", "beef81800001000100000000" + std::string("0376706f076578616d706c650000010001") + a1,
       Case::Ignored, {}},
      {"no question", "beef81800000000100000000" + a1, Case::Ignored, {}},
      {"short header", "beef8180", Case::Ignored, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_a_reply(query, hex(c.reply));
    if (c.expect == Case::Ignored) {
      EXPECT_FALSE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what;
    if (c.expect == Case::Invalid) {
      ASSERT_FALSE(r->ok()) << c.what;
      EXPECT_EQ(r->error().display(), "invalid data") << c.what;
      continue;
    }
    ASSERT_TRUE(r->ok()) << c.what;
    std::vector<std::string> got;
    for (const auto& ip : r->value()) got.push_back(ip.to_string());
    EXPECT_EQ(got, c.addresses) << c.what;
  }
}

// --- the default resolver against real and scripted servers on loopback ----

// dnsmasq on 127.0.0.1 with a few local names and no upstream servers.
class Dnsmasq {
 public:
  Dnsmasq() {
    port_ = free_udp_port();
    const std::string port_arg = "--port=" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* argv[] = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                            "--listen-address=127.0.0.1", "--bind-interfaces", port_arg.c_str(),
                            "--local=/test/", "--host-record=multi.test,127.0.0.7",
                            "--host-record=multi.test,127.0.0.8", "--host-record=v6only.test,::1",
                            "--user=root", "--pid-file=", "--conf-file=/dev/null", "--log-facility=/dev/null",
                            nullptr};
      ::execvp("dnsmasq", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Up once its port is taken (bounded wait).
    for (int i = 0; i < 100 && !port_taken(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SocketAddr addr() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), port_, 0}; }
  bool running() const { return pid_ > 0 && port_taken(port_); }

  static std::uint16_t free_udp_port() {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  static bool port_taken(std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::v4());
    std::error_code ec;
    s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec == asio::error::address_in_use;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

base::Result<std::vector<IpAddr>, IoError> query_with(std::vector<SocketAddr> servers, std::string name,
                                                      std::chrono::milliseconds per_server = 2000ms) {
  UdpServerNameResolver resolver([servers](const std::optional<std::string>&) { return servers; }, per_server);
  std::optional<base::Result<std::vector<IpAddr>, IoError>> out;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> { out.emplace(co_await resolver.query_a(name, {})); });
  return std::move(*out);
}

TEST(ServerAddrDns, DefaultResolverAgainstDnsmasq) {
  Dnsmasq dns;
  ASSERT_TRUE(dns.running());
  auto multi = query_with({dns.addr()}, "multi.test");
  ASSERT_TRUE(multi.ok()) << multi.error().display();
  std::vector<std::string> got;
  for (const auto& ip : multi.value()) got.push_back(ip.to_string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.7", "127.0.0.8"}));

  auto v6_only = query_with({dns.addr()}, "v6only.test");
  ASSERT_FALSE(v6_only.ok());
  EXPECT_EQ(v6_only.error().display(), "entity not found");
  auto missing = query_with({dns.addr()}, "nope.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  // A server that answers without addresses is passed over for the next.
  auto second = query_with({dns.addr(), dns.addr()}, "multi.test");
  EXPECT_TRUE(second.ok());

  // Through the installed seam, as start-up pinning does it.
  auto servers = std::vector<SocketAddr>{dns.addr()};
  ResolverScope scope(std::make_shared<UdpServerNameResolver>(
      [servers](const std::optional<std::string>&) { return servers; }));
  auto pinned = resolve("multi.test:8443");
  ASSERT_TRUE(pinned.ok()) << pinned.error().display();
  EXPECT_EQ(pinned.value().size(), 2u);
  EXPECT_EQ(pinned.value()[0].port, 8443);
}

// A scripted server: for each query it gets, sends the given replies (built
// from the query) from the socket named in each step.
struct ScriptStep {
  bool from_other_socket = false;
  std::function<Bytes(const Bytes& query)> reply;
};

TEST(ServerAddrDns, OnlyTheAskedServerWithTheQueryIdAndQuestionIsHeard) {
  asio::io_context server_ctx;
  asio::ip::udp::socket server(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket other(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = server.local_endpoint().port();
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
  const std::vector<ScriptStep> script = {
      {true, [&](const Bytes& q) { return answer_a(q, 66); }},  // right id, wrong source
      {false, [&](const Bytes& q) {                              // wrong id
         Bytes r = answer_a(q, 77);
         r[0] ^= 0xFF;
         return r;
       }},
      {false, [&](const Bytes& q) { return answer_a(q, 1); }},  // the answer
  };
  std::thread responder([&] {
    Bytes buf(1500);
    asio::ip::udp::endpoint client;
    std::error_code ec;
    const std::size_t n = server.receive_from(asio::buffer(buf), client, 0, ec);
    if (ec) return;
    const Bytes query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& step : script) {
      const Bytes reply = step.reply(query);
      (step.from_other_socket ? other : server).send_to(asio::buffer(reply), client, 0, ec);
    }
  });
  auto r = query_with({SocketAddr{IpAddr::v4(127, 0, 0, 1), port, 0}}, "vpn.example");
  responder.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].to_string(), "198.51.100.1");
}

TEST(ServerAddrDns, SilentServerTimesOutThenTheNextIsAsked) {
  asio::io_context ctx;
  asio::ip::udp::socket silent(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr silent_addr{IpAddr::v4(127, 0, 0, 1), silent.local_endpoint().port(), 0};

  const auto started = std::chrono::steady_clock::now();
  auto alone = query_with({silent_addr}, "vpn.example", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(alone.error().display(), "timed out");
  EXPECT_GE(took, 300ms);

  Dnsmasq dns;
  ASSERT_TRUE(dns.running());
  auto then_next = query_with({silent_addr, dns.addr()}, "multi.test", 300ms);
  EXPECT_TRUE(then_next.ok());
  // The last server's failure is the query's.
  auto last_wins = query_with({dns.addr(), silent_addr}, "nope.test", 300ms);
  ASSERT_FALSE(last_wins.ok());
  EXPECT_EQ(last_wins.error().kind(), IoErrorKind::TimedOut);

  auto none = query_with({}, "vpn.example");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no upstream DNS answered");
  auto too_long = query_with({silent_addr}, std::string(64, 'a') + ".example");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace velt::client
