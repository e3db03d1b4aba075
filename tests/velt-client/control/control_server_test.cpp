/*
 * Drives the control server over real Unix-domain sockets and compares its replies byte for byte.
 * The fixture runs the server on an io_context with two threads, while the test thread plays the
 * clients with blocking calls. A message in either direction is a four-byte little-endian length
 * followed by a JSON body. The `active` flag and the quit counter are shared with the server,
 * which lets a test see what a request did besides its reply. The endpoint has to be listening
 * before a client connects, and the context has to be stopped before the threads are joined.
 */
#include "velt/client/control/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "process_handles.hpp"
#include "real_clock.hpp"
#include "velt_testing.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced unchecked, so `body` must be one that frame_message accepts.
std::string framed(std::string_view body) { return *control::frame_message(body); }

// A blocking client of the control socket; every read is bounded by a
// receive time-out so that a missing reply fails instead of hanging.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroing the address supplies the terminator after the copied path, so the path must be
    // shorter than `sun_path`.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A failed connection is only remembered, since a constructor cannot use ASSERT; tests ask
    // `connected()`.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One framed reply, prefix included; nothing when the server closed the
  // connection first.
  std::optional<std::string> reply() {
    std::string prefix = read_n(4);
    if (prefix.size() < 4) return std::nullopt;
    const auto n = control::read_length_prefix(std::span<const std::uint8_t, 4>(
        reinterpret_cast<const std::uint8_t*>(prefix.data()), 4));
    std::string body = read_n(n);
    if (body.size() < n) return std::nullopt;
    return prefix + body;
  }
  // True when the server closed the connection without sending anything.
  bool closed_silently() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // A reset also counts as closed, because a server that closes with input still unread can
    // cause one. A receive time-out gives another errno and so returns false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  std::string read_n(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // A stream socket may deliver a message in pieces. The loop ends early on close, error or
    // time-out, and the shorter string tells the caller.
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  int fd_;
  bool connected_ = false;
};

struct ControlServerFixture : ::testing::Test {
  testing::TempDir dir;
  // Built from `dir`, so it must be declared after it.
  std::string path = (dir / "control.sock").string();
  std::shared_ptr<RuntimeConfig> config = std::make_shared<RuntimeConfig>();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> quits{0};
  ProcessHandles process;
  ControlHandles handles;
  asio::io_context ctx{2};
  std::vector<std::thread> threads;

  // Sets up one upstream and a rule set that sends everything direct, then starts the server. The
  // threads come last, so nothing runs before the handles are complete.
  void SetUp() override {
    config->upstreams.resize(1);
    config->upstreams[0].id = "eu1";
    config->upstreams[0].server = "eu1.example.net:443";
    config->upstreams[0].uuid = "abc";
    config->default_upstream = "eu1";
    routing::RoutingConfig routing;
    routing.default_action = routing::ActionConfig{"direct", {}};
    auto rules = routing::build_rule_engine(routing, "eu1", config->upstream_ids());
    ASSERT_TRUE(rules.ok());
    handles = ControlHandles{
        std::make_shared<const UpstreamTable>(process.upstream_table(config)), config,
        std::make_shared<const routing::RuleSet>(std::move(rules).value()), active, &process.observations,
        [this] { ++quits; }};
    std::shared_ptr<platform::ControlEndpoint> endpoint = platform::make_control_endpoint(ctx.get_executor(), path);
    ASSERT_TRUE(endpoint->create_instance().ok());  // listening before the first client
    asio::co_spawn(ctx, serve_control_pipe(endpoint, handles, velt::testing::real_clock()), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  void TearDown() override {
    // The server keeps waiting for clients and the work guard is still held, so `run()` would not
    // return by itself. Joining here also ends the threads before the members they use are
    // destroyed.
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  // Uses a new connection for each request; the result is empty when the server closes without
  // replying.
  std::optional<std::string> ask(std::string_view body) {
    RawClient c(path);
    EXPECT_TRUE(c.connected());
    c.send(framed(body));
    return c.reply();
  }
  bool still_serving() { return ask(R"({"kind":"ping"})") == framed(R"({"kind":"pong"})"); }

 private:
  // Keeps `run()` from returning while the server has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx.get_executor()};
};

TEST_F(ControlServerFixture, EveryRequestAndItsExactReply) {
  struct Case {
    std::string_view request;
    std::string reply;  // framed
  };
  // The first reply is spelled out to pin the framing itself: the body has 15 bytes, hence the
  // prefix 0x0f and 19 bytes in total. The explicit length is needed because the literal contains
  // zero bytes. A request may also be an array with the kind first and its values after it, and an
  // unknown member is ignored.
  const std::vector<Case> cases = {
      {R"({"kind":"ping"})", std::string("\x0f\0\0\0{\"kind\":\"pong\"}", 19)},
      {R"({"kind":"ping","extra":1})", framed(R"({"kind":"pong"})")},
      {R"(["ping"])", framed(R"({"kind":"pong"})")},
      {R"({"kind":"set_mode","mode":"proxy"})", std::string("\x0d\0\0\0{\"kind\":\"ok\"}", 17)},
      {R"({"kind":"set_mode","mode":"tun"})",
       framed(R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})")},
      {R"({"kind":"set_active","active":false})", framed(R"({"kind":"ok"})")},
      {R"(["set_active",true])", framed(R"({"kind":"ok"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  EXPECT_EQ(quits.load(), 0);
  EXPECT_EQ(ask(R"({"kind":"quit"})"), framed(R"({"kind":"ok"})"));
  // Checked right after the reply, so the quit handler has to run before the reply is sent.
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(ControlServerFixture, StatusReplyExactBytes) {
  active->store(false);
  std::string counters;
  // The counters are expected in enum order, so a new counter joins this text without an edit
  // here.
  for (std::size_t i = 0; i < obs::kCounterCount; ++i) {
    counters += (i ? ",\"" : "\"") + std::string(obs::counter_name(static_cast<obs::Counter>(i))) + "\":0";
  }
  EXPECT_EQ(ask(R"({"kind":"status"})"),
            framed(R"({"kind":"status","active":false,"mode":"proxy","default_action":"direct","upstreams":[)"
                   R"({"id":"eu1","server":"eu1.example.net:443","warm_connections":0,"last_error":null,)"
                   R"("tls_mode":"standard"}],"active_upstream_id":"ba7816bf8f01cfea","transport_counters":{)" +
                   counters + R"(},"turboplay_warning":null,"peak_degradation":null,"degradation_samples":0})"));
}

TEST_F(ControlServerFixture, SetActiveWritesTheFlag) {
  EXPECT_EQ(ask(R"({"kind":"set_active","active":false})"), framed(R"({"kind":"ok"})"));
  // The flag starts as true, so false is sent first to make the change visible.
  EXPECT_FALSE(active->load());
  EXPECT_EQ(ask(R"({"kind":"set_active","active":true})"), framed(R"({"kind":"ok"})"));
  EXPECT_TRUE(active->load());
}

TEST_F(ControlServerFixture, BadInputClosesWithoutReplyAndServingGoesOn) {
  const std::vector<std::string> sent = {
      std::string("\0\0\0\0", 4),                      // length 0
      framed("not json"),                              // non-JSON
      framed(R"({"kind":"ping"} x)"),                  // trailing characters
      framed(R"({"kind":"reboot"})"),                  // unknown kind
      framed(R"({"kind":"set_mode","mode":"vpn"})"),   // mode not in the table
      framed(R"({"kind":"ping","kind":"ping"})"),      // duplicate member
      framed(R"({"kind":"set_active","active":1})"),   // mistyped member
      framed(R"({"kind":"set_active"})"),              // missing member
      framed("[\"set_active\",true,1]"),               // array too long
      framed("\"ping\""),                              // neither object nor array
      framed("\xEF\xBB\xBF{\"kind\":\"quit\"}"),       // byte-order mark first (with "quit")
  };
  for (const auto& bytes : sent) {
    // Each input gets a connection of its own, because the server closes it.
    RawClient c(path);
    ASSERT_TRUE(c.connected());
    c.send(bytes);
    EXPECT_TRUE(c.closed_silently()) << bytes;
  }
  EXPECT_TRUE(still_serving());
  EXPECT_TRUE(active->load());
  // The last input carries a quit request, which must not be carried out.
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(ControlServerFixture, LengthLimit) {
  {
    // 1048577: closed before any body byte is sent.
    RawClient c(path);
    // The bytes read little-endian as 0x00100001, one more than the limit of 1048576.
    c.send(std::string("\x01\x00\x10\x00", 4));
    EXPECT_TRUE(c.closed_silently());
  }
  {
    RawClient c(path);
    // The largest length possible, 4294967295, which would look negative if read as a signed
    // number.
    c.send(std::string("\xff\xff\xff\xff", 4));
    EXPECT_TRUE(c.closed_silently());
  }
  {
    // Exactly 1048576 bytes is still a request.
    std::string body = R"({"kind":"ping"})";
    // Spaces after the JSON value are legal whitespace, so the padding changes only the length.
    body.resize(control::kMaxRequestBytes, ' ');
    EXPECT_EQ(ask(body), framed(R"({"kind":"pong"})"));
  }
  EXPECT_TRUE(still_serving());
}

TEST_F(ControlServerFixture, BackToBackRequestsGetRepliesInOrder) {
  RawClient c(path);
  c.send(framed(R"({"kind":"ping"})") + framed(R"({"kind":"set_mode","mode":"tun"})") +
         framed(R"({"kind":"set_mode","mode":"proxy"})"));
  EXPECT_EQ(c.reply(), framed(R"({"kind":"pong"})"));
  // Skips the four prefix bytes and compares the next 13, the length of `{"kind":"err"`.
  EXPECT_EQ(c.reply()->substr(4, 13), R"({"kind":"err")");
  EXPECT_EQ(c.reply(), framed(R"({"kind":"ok"})"));
  // The connection stays for more.
  c.send(framed(R"(["ping"])"));
  EXPECT_EQ(c.reply(), framed(R"({"kind":"pong"})"));
}

TEST_F(ControlServerFixture, HalfAFrameStallsOnlyItsOwnClient) {
  RawClient stalled(path);
  const std::string whole = framed(R"({"kind":"ping"})");
  // The frame is 19 bytes long and goes out as 2, 8 and 9, with a full request from another client
  // served between the parts.
  stalled.send(whole.substr(0, 2));  // half the prefix
  EXPECT_TRUE(still_serving());
  stalled.send(whole.substr(2, 8));  // the prefix and part of the body
  EXPECT_TRUE(still_serving());
  stalled.send(whole.substr(10));
  // Ping and pong bodies are equally long, so the request's prefix also fits the reply.
  EXPECT_EQ(stalled.reply(), whole.substr(0, 4) + R"({"kind":"pong"})");
  {
    RawClient gone(path);
    // Seven bytes are the prefix and three of the body; the end of the scope then closes the
    // socket.
    gone.send(whole.substr(0, 7));  // leaves in the middle of the body
  }
  EXPECT_TRUE(still_serving());
}

TEST_F(ControlServerFixture, AHundredClientsAtOnce) {
  constexpr int kClients = 100;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(path));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Requests go out only after all the connections are open, so the server has to hold 100 at the
  // same time.
  for (auto& c : clients) c->send(framed(R"({"kind":"status"})"));
  int replies = 0;
  for (auto& c : clients) {
    auto r = c->reply();
    // Position 4 means that the JSON starts right after the prefix.
    if (r && r->find(R"({"kind":"status","active":true,)") == 4) ++replies;
  }
  EXPECT_EQ(replies, kClients);
  clients.clear();
  EXPECT_TRUE(still_serving());
}

}  // namespace
}  // namespace velt::client
