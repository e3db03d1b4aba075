// The server's application layer over loopback, driven by an independent
// libssl client with the project's multiplexer on top.

#include "connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <velt/crypto/hash.hpp>

#include "native_udp_endpoint.hpp"
#include "product_client_fixture.hpp"
#include "uuid_text.hpp"

namespace velt::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto kUuid = *uuid_from_text("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

PeerOptions base_options() {
  PeerOptions o;
  o.uuids = {kUuid};
  for (std::size_t i = 0; i < 32; ++i) o.reality_private_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return o;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Every test runs with two clients: an independent libssl client with the
// project's multiplexer on top, and the product's own camouflaged handshake.
enum class Client { Libssl, Product };

std::string client_name(Client c) { return c == Client::Libssl ? "Libssl" : "Product"; }
const auto kClients = ::testing::Values(Client::Libssl, Client::Product);

// The test's link to `server`, or nothing (and a failure) when it cannot be made.
asio::awaitable<std::optional<ClientLink>> connected(const TestUpstream& server, Client client) {
  // (Two statements: g++ 12 mishandles co_await inside a conditional expression.)
  base::Result<ClientLink, std::string> link = base::err(std::string("not connected"));
  if (client == Client::Libssl) {
    link = co_await connect_link(server, kUuid);
  } else {
    link = co_await connect_product_link(server, kUuid);
  }
  EXPECT_TRUE(link.ok()) << (link.ok() ? std::string() : link.error());
  if (!link.ok()) co_return std::nullopt;
  co_return std::move(*link);
}

// Sets `got` when a control message arrives (parameters, not lambda
// captures: the coroutine outlives the expression that starts it).
asio::awaitable<void> note_control(veil::MuxDispatcher mux, std::shared_ptr<bool> got) {
  auto payload = co_await mux.recv_control();
  *got = payload.has_value();
}

// Sends `total` bytes up a stream and reads them back, hashing both ways.
asio::awaitable<void> echo_through(veil::MuxStream& s, std::size_t total, bool expect_confirm) {
  std::string up_hash, down_hash;
  bool confirmed = false;
  std::size_t received = 0;
  auto writer = [&]() -> asio::awaitable<void> {
    base::Bytes all(total);
    for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    up_hash = base::to_hex(crypto::sha256(all));
    for (std::size_t at = 0; at < total; at += 32768) {
      auto n = std::min<std::size_t>(32768, total - at);
      auto r = co_await s.send(base::Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                           all.begin() + static_cast<std::ptrdiff_t>(at + n)));
      EXPECT_TRUE(r.ok());
      if (!r.ok()) co_return;
    }
    EXPECT_TRUE((co_await s.close()).ok());
  };
  auto reader = [&]() -> asio::awaitable<void> {
    base::Bytes back;
    back.reserve(total);
    bool first = true;
    for (;;) {
      auto item = co_await s.recv();
      if (!item || item->kind != veil::MuxEvent::Kind::Data) {
        EXPECT_TRUE(item && item->kind == veil::MuxEvent::Kind::Fin) << "stream ended without FIN";
        break;
      }
      if (first && item->data.empty()) confirmed = true;
      first = false;
      back.insert(back.end(), item->data.begin(), item->data.end());
    }
    received = back.size();
    down_hash = base::to_hex(crypto::sha256(back));
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (writer() && reader());
  EXPECT_EQ(received, total);
  EXPECT_EQ(up_hash, down_hash);
  EXPECT_EQ(confirmed, expect_confirm);
}

class PeerClient : public ::testing::TestWithParam<Client> {};

TEST_P(PeerClient, ServerSpeaksFirstAndAnswersPings) {
  TestUpstream server(base_options());
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    auto caps = co_await exchange_caps(link->mux);
    EXPECT_TRUE(caps);
    if (!caps) co_return;
    EXPECT_EQ(*caps, (veil::Caps{0, 0xA1, 64, 262144, 1}));
    const veil::TwxpControl ping{veil::TwxpControl::HeartbeatPing{{0, 0, 0, 7}}};
    EXPECT_TRUE((co_await link->mux.send_control(encode_control(ping))).ok());
    auto answer = co_await link->mux.recv_control();
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    auto decoded = veil::decode_twxp_control(*answer);
    EXPECT_TRUE(decoded.ok());
    const veil::TwxpControl pong{veil::TwxpControl::HeartbeatPong{{0, 0, 0, 7}}};
    EXPECT_EQ(*decoded, pong);
    co_await close_link(server, *link);
  });
  EXPECT_TRUE(server.wait_for([](const PeerStats& s) { return s.client_caps_received == 1; }, 2s));
  EXPECT_EQ(server.stats().last_client_caps, (veil::Caps{0, 0xAF, 64, 262144, 1}));
}

// A TCP connect through the echo target, with the transport-level faults
// that must not change the byte stream the client sees.
struct EchoCase {
  const char* name;
  void (*configure)(PeerOptions&);
  std::size_t bytes;
  bool confirm;
};

class PeerTcpEcho : public ::testing::TestWithParam<std::tuple<EchoCase, Client>> {};

TEST_P(PeerTcpEcho, BytesComeBackIntact) {
  const auto& [c, client] = GetParam();
  auto opts = base_options();
  c.configure(opts);
  TestUpstream server(opts);
  server.start();
  run_bounded(60s, [&]() -> asio::awaitable<void> {
    EchoTargets targets(co_await asio::this_coro::executor);
    asio::co_spawn(targets.tcp.get_executor(), serve_echo_tcp(targets, 1), asio::detached);
    auto link = co_await connected(server, client);
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, targets.tcp_port()));
    auto stream = co_await link->mux.open_stream(std::move(*req));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    co_await echo_through(*stream, c.bytes, c.confirm);
  });
  EXPECT_EQ(server.stats().tcp_connects, 1u);
  EXPECT_EQ(server.stats().records_handed_over, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTcpEcho,
    ::testing::Combine(::testing::Values(EchoCase{"Plain8MiB", [](PeerOptions&) {}, 8u << 20, true},
                      EchoCase{"NoConfirmFlag", [](PeerOptions& o) { o.caps_flags = 0x81; }, 65536, false},
                      EchoCase{"Padding", [](PeerOptions& o) { o.faults.pad_frames = true; }, 1u << 20, true},
                      EchoCase{"SplitFrames", [](PeerOptions& o) { o.faults.split_frames = true; }, 1u << 20, true},
                      EchoCase{"MergedFrames", [](PeerOptions& o) { o.faults.merge_frames = true; }, 1u << 20, true},
                      EchoCase{"ControlFlood", [](PeerOptions& o) { o.faults.control_flood = true; }, 1u << 20, true},
                      EchoCase{"Reality", [](PeerOptions& o) { o.mode = TlsMode::Reality; }, 1u << 20, true},
                                         EchoCase{"Reality8MiB", [](PeerOptions& o) { o.mode = TlsMode::Reality; },
                                                  8u << 20, true}),
                       kClients),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + client_name(std::get<1>(info.param));
    });

// Once the handshake is done the record layer carries the connection on
// from libssl, under each suite, and with the sequence numbers where libssl
// left them also when the auth record came in two records.
struct HandoverCase {
  const char* name;
  const char* suites;
  bool auth_in_two_records;
};

class PeerRecordHandover : public ::testing::TestWithParam<HandoverCase> {};

TEST_P(PeerRecordHandover, EchoesIntact) {
  const auto& c = GetParam();
  TestUpstream server(base_options());
  server.start();
  run_bounded(30s, [&]() -> asio::awaitable<void> {
    EchoTargets targets(co_await asio::this_coro::executor);
    asio::co_spawn(targets.tcp.get_executor(), serve_echo_tcp(targets, 1), asio::detached);
    // A named argument: g++ 12 can free a temporary argument of a co_awaited coroutine twice.
    LinkOptions options;
    options.suites = c.suites;
    options.auth_in_two_records = c.auth_in_two_records;
    auto link = co_await connect_link(server, kUuid, options);
    EXPECT_TRUE(link.ok()) << (link.ok() ? std::string() : link.error());
    if (!link.ok()) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, targets.tcp_port()));
    auto stream = co_await link->mux.open_stream(std::move(*req));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    co_await echo_through(*stream, 1u << 20, true);
  });
  EXPECT_EQ(server.stats().auth_accepted, 1u);
  EXPECT_EQ(server.stats().records_handed_over, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerRecordHandover,
    ::testing::Values(HandoverCase{"Aes128Gcm", "TLS_AES_128_GCM_SHA256", false},
                      HandoverCase{"Aes256Gcm", "TLS_AES_256_GCM_SHA384", false},
                      HandoverCase{"ChaCha20Poly1305", "TLS_CHACHA20_POLY1305_SHA256", false},
                      HandoverCase{"AuthInTwoRecords", "TLS_AES_128_GCM_SHA256", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PeerClient, InitialDataReachesTheTarget) {
  TestUpstream server(base_options());
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    EchoTargets targets(co_await asio::this_coro::executor);
    asio::co_spawn(targets.tcp.get_executor(), serve_echo_tcp(targets, 1), asio::detached);
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    auto req = veil::encode_twxp_request(
        loopback_request(veil::kTwxpCmdTcpConnect, targets.tcp_port(), base::Bytes{'h', 'i'}));
    auto stream = co_await link->mux.open_stream(std::move(*req));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    base::Bytes got;
    while (got.size() < 2) {
      auto item = co_await stream->recv();
      EXPECT_TRUE(item && item->kind == veil::MuxEvent::Kind::Data);
      if (!item || item->kind != veil::MuxEvent::Kind::Data) co_return;
      got.insert(got.end(), item->data.begin(), item->data.end());
    }
    EXPECT_EQ(got, (base::Bytes{'h', 'i'}));
  });
}

// Streams the server will not serve end in RST.
struct ResetCase {
  const char* name;
  bool rst_on_open;
  net::TargetAddr target;
  std::uint16_t port;  // 0: the echo port
};

class PeerStreamReset : public ::testing::TestWithParam<std::tuple<ResetCase, Client>> {};

TEST_P(PeerStreamReset, ClientSeesReset) {
  const auto& [c, client] = GetParam();
  auto opts = base_options();
  opts.faults.rst_on_open = c.rst_on_open;
  TestUpstream server(opts);
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    EchoTargets targets(co_await asio::this_coro::executor);
    auto link = co_await connected(server, client);
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    veil::TwxpRequest r;
    r.command = veil::kTwxpCmdTcpConnect;
    r.target = c.target;
    r.port = c.port ? c.port : targets.tcp_port();
    auto stream = co_await link->mux.open_stream(*veil::encode_twxp_request(r));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    auto item = co_await stream->recv();
    EXPECT_TRUE(item && item->kind == veil::MuxEvent::Kind::Reset);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerStreamReset,
    ::testing::Combine(::testing::Values(ResetCase{"RstOnOpenFault", true, net::TargetAddr::ipv4({127, 0, 0, 1}), 0},
                      ResetCase{"NonLoopbackTarget", false, net::TargetAddr::ipv4({192, 0, 2, 1}), 80},
                      ResetCase{"ForeignName", false, net::TargetAddr::from_domain("example.com"), 80},
                      ResetCase{"NothingListening", false, net::TargetAddr::ipv4({127, 0, 0, 1}), 1}),
                       kClients),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + client_name(std::get<1>(info.param));
    });

TEST_P(PeerClient, UdpAssociationEchoes1000Datagrams) {
  TestUpstream server(base_options());
  server.start();
  run_bounded(30s, [&]() -> asio::awaitable<void> {
    EchoTargets targets(co_await asio::this_coro::executor);
    asio::co_spawn(targets.udp.get_executor(), serve_echo_udp(targets), asio::detached);
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    veil::TwxpRequest r;
    r.command = veil::kTwxpCmdUdpAssociate;
    r.target = net::TargetAddr::ipv4({0, 0, 0, 0});
    auto stream = co_await link->mux.open_stream(*veil::encode_twxp_request(r));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    auto first = co_await stream->recv();
    EXPECT_TRUE(first && first->kind == veil::MuxEvent::Kind::Data);
    if (!first) co_return;
    auto ready = veil::decode_twxp_control(first->data);
    EXPECT_TRUE(ready.ok() && ready->get<veil::TwxpControl::UdpAssocReady>());
    if (!ready.ok() || !ready->get<veil::TwxpControl::UdpAssocReady>()) co_return;
    const std::uint32_t assoc = ready->get<veil::TwxpControl::UdpAssocReady>()->assoc_id;
    // In windows of 50, so loopback socket buffers never overflow.
    int echoed = 0;
    for (int base_i = 0; base_i < 1000; base_i += 50) {
      for (int i = base_i; i < base_i + 50; ++i) {
        veil::TwxpDatagram d{assoc, net::TargetAddr::ipv4({127, 0, 0, 1}), targets.udp_port(),
                             base::Bytes(static_cast<std::size_t>(20 + i % 200), static_cast<std::uint8_t>(i))};
        d.payload[0] = static_cast<std::uint8_t>(i >> 8);
        d.payload[1] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE((co_await stream->send(*veil::encode_twxp_datagram(d))).ok());
      }
      for (int i = base_i; i < base_i + 50; ++i) {
        auto item = co_await stream->recv_for(5s);
        EXPECT_EQ(item.status, base::ReceiveStatus::Item);
        if (item.status != base::ReceiveStatus::Item) co_return;
        auto d = veil::decode_twxp_datagram(item.item->data);
        EXPECT_TRUE(d.ok());
        if (!d.ok()) co_return;
        EXPECT_EQ(d->assoc_id, assoc);
        EXPECT_EQ(d->port, targets.udp_port());
        EXPECT_EQ(d->payload.size(), static_cast<std::size_t>(20 + i % 200));
        EXPECT_EQ((d->payload[0] << 8) | d->payload[1], i);
        ++echoed;
      }
    }
    EXPECT_EQ(echoed, 1000);
  });
  auto st = server.stats();
  EXPECT_EQ(st.udp_associations, 1u);
  EXPECT_EQ(st.datagrams_up, 1000u);
  EXPECT_EQ(st.datagrams_down, 1000u);
}

// Faults that change what the client sees of the connection itself.
TEST_P(PeerClient, CloseMidFrameEndsTheConnectionBeforeCaps) {
  auto opts = base_options();
  opts.faults.close_mid_frame = true;
  TestUpstream server(opts);
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    EXPECT_FALSE(co_await link->mux.recv_control());
    EXPECT_FALSE(link->mux.alive());
  });
}

TEST_P(PeerClient, SilentServerNeverSendsCaps) {
  auto opts = base_options();
  opts.faults.silent_after_tls = true;
  TestUpstream server(opts);
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    auto got = std::make_shared<bool>(false);
    asio::co_spawn(co_await asio::this_coro::executor, note_control(link->mux, got), asio::detached);
    co_await sleep_for(1500ms);
    EXPECT_FALSE(*got);
    EXPECT_TRUE(link->mux.alive());
    co_await close_link(server, *link);
  });
  EXPECT_EQ(server.stats().auth_accepted, 1u);
}

TEST_P(PeerClient, SlowReaderLeavesPingsUnanswered) {
  auto opts = base_options();
  opts.faults.slow_reader = true;
  TestUpstream server(opts);
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    // Give the server time to take the Caps and stop reading.
    co_await sleep_for(300ms);
    const veil::TwxpControl ping{veil::TwxpControl::HeartbeatPing{{0, 0, 0, 1}}};
    EXPECT_TRUE((co_await link->mux.send_control(encode_control(ping))).ok());
    auto got = std::make_shared<bool>(false);
    asio::co_spawn(co_await asio::this_coro::executor, note_control(link->mux, got), asio::detached);
    co_await sleep_for(1500ms);
    EXPECT_FALSE(*got);
    auto st = server.stats();
    EXPECT_EQ(st.client_caps_received, 1u);
    EXPECT_EQ(st.pongs_sent, 0u);
    co_await close_link(server, *link);
  });
  auto st = server.stats();
  EXPECT_EQ(st.client_caps_received, 1u);
  EXPECT_EQ(st.pongs_sent, 0u);
}

// The flood overfills the client's control queue; the client drops what does
// not fit and keeps reading, so a ping sent afterwards is still answered.
TEST_P(PeerClient, ControlFloodLeavesTheConnectionWorking) {
  auto opts = base_options();
  opts.faults.control_flood = true;
  TestUpstream server(opts);
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connected(server, GetParam());
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    co_await sleep_for(300ms);
    const veil::TwxpControl ping{veil::TwxpControl::HeartbeatPing{{0, 0, 0, 9}}};
    EXPECT_TRUE((co_await link->mux.send_control(encode_control(ping))).ok());
    int stats = 0;
    bool ponged = false;
    for (int i = 0; i <= kControlFloodCount && !ponged; ++i) {
      auto p = co_await link->mux.recv_control();
      if (!p) break;
      auto m = veil::decode_twxp_control(*p);
      if (m.ok() && m->get<veil::TwxpControl::Stats>()) ++stats;
      if (m.ok() && m->get<veil::TwxpControl::HeartbeatPong>()) ponged = true;
    }
    EXPECT_TRUE(ponged);
    EXPECT_GE(stats, 1);
    EXPECT_LE(stats, kControlFloodCount);
    co_await close_link(server, *link);
  });
}

INSTANTIATE_TEST_SUITE_P(Clients, PeerClient, kClients,
                         [](const auto& info) { return client_name(info.param); });

// Frames the client sends in the same segment as its auth record: the
// server has read them from the socket before it reads the auth record, and
// answers every one of them. With enough padding they are more than the TLS
// engine holds at once.
struct BehindAuthCase {
  const char* name;
  int pings;
  std::size_t padding;  // bytes of padding in each ping's transport frame
};

class PeerFramesBehindAuth : public ::testing::TestWithParam<BehindAuthCase> {};

TEST_P(PeerFramesBehindAuth, AreAllAnswered) {
  const auto& c = GetParam();
  base::Bytes frames;
  for (int i = 0; i < c.pings; ++i) {
    const veil::TwxpControl ping{veil::TwxpControl::HeartbeatPing{{0, 0, 0, static_cast<std::uint8_t>(i)}}};
    const base::Bytes payload = encode_control(ping);
    auto head = veil::encode_mux_frame_head(0, veil::kMuxFlagData, payload.size());
    head[2] = static_cast<std::uint8_t>(c.padding & 0xFF);
    head[3] = static_cast<std::uint8_t>(c.padding >> 8);
    frames.insert(frames.end(), head.begin(), head.end());
    frames.insert(frames.end(), payload.begin(), payload.end());
    frames.insert(frames.end(), c.padding, std::uint8_t{0x5A});
  }
  TestUpstream server(base_options());
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    LinkOptions options;
    options.behind_auth = frames;
    auto link = co_await connect_link(server, kUuid, options);
    EXPECT_TRUE(link.ok()) << (link.ok() ? std::string() : link.error());
    if (!link.ok()) co_return;
    // The server's Caps, then a pong for every ping, in order.
    int pongs = 0;
    for (int i = 0; i <= c.pings; ++i) {
      auto payload = co_await link->mux.recv_control();
      EXPECT_TRUE(payload);
      if (!payload) break;
      auto msg = veil::decode_twxp_control(*payload);
      EXPECT_TRUE(msg.ok());
      if (!msg.ok()) break;
      if (i == 0) {
        EXPECT_TRUE(msg->get<veil::Caps>());
        continue;
      }
      const veil::TwxpControl pong{veil::TwxpControl::HeartbeatPong{{0, 0, 0, static_cast<std::uint8_t>(pongs)}}};
      EXPECT_EQ(*msg, pong);
      ++pongs;
    }
    EXPECT_EQ(pongs, c.pings);
    co_await close_link(server, *link);
  });
  EXPECT_EQ(server.stats().pongs_sent, static_cast<std::uint64_t>(c.pings));
  // The record layer carried on from libssl, with what the engine had read
  // ahead first.
  EXPECT_EQ(server.stats().records_handed_over, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerFramesBehindAuth,
                         ::testing::Values(BehindAuthCase{"ThreePings", 3, 0},
                                           BehindAuthCase{"PaddedBeyondTheEngine", 6, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connections are handed to the server's schedulers in turn: several of them
// carry their echoes at once, and stop() ends every one of them on its own
// scheduler while their streams are still open.
constexpr int kLinks = 6;
constexpr std::size_t kBytes = 1u << 20;

TEST(PeerThreads, ConnectionsOnSeveralSchedulersEchoAndStopEndsThemAll) {
  auto opts = base_options();
  opts.threads = 3;
  TestUpstream server(opts);
  EXPECT_EQ(server.thread_count(), 3u);
  server.start();
  run_bounded(60s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTargets targets(ex);
    std::vector<ClientLink> links;
    asio::co_spawn(ex, serve_echo_tcp(targets, 2 * kLinks), asio::detached);
    for (int i = 0; i < kLinks; ++i) {
      auto link = co_await connected(server, Client::Libssl);
      if (!link) co_return;
      EXPECT_TRUE(co_await exchange_caps(link->mux));
      links.push_back(std::move(*link));
    }
    // Every link echoes at the same time.
    auto running = std::make_shared<int>(kLinks);
    for (auto& link : links) {
      auto echo = [](veil::MuxDispatcher mux, std::uint16_t port, std::shared_ptr<int> left) -> asio::awaitable<void> {
        auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, port));
        auto stream = co_await mux.open_stream(std::move(*req));
        EXPECT_TRUE(stream.ok());
        if (stream.ok()) co_await echo_through(*stream, kBytes, true);
        --*left;
      };
      asio::co_spawn(ex, echo(link.mux, targets.tcp_port(), running), asio::detached);
    }
    asio::steady_timer t(ex);
    while (*running > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(use_tuple);
    }
    // A stream left open on each link, then the server goes.
    std::vector<veil::MuxStream> open;
    for (auto& link : links) {
      auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, targets.tcp_port()));
      auto stream = co_await link.mux.open_stream(std::move(*req));
      EXPECT_TRUE(stream.ok());
      if (stream.ok()) open.push_back(std::move(*stream));
    }
    EXPECT_TRUE(co_await eventually(
        server, [](const PeerStats& s) { return s.tcp_connects == 2 * kLinks; }, 10s));
    server.stop();
    EXPECT_EQ(server.stats().connections_ended, static_cast<std::uint64_t>(kLinks));
    for (auto& link : links) {
      for (int i = 0; i < 1000 && !link.mux.driver_ended(); ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(use_tuple);
      }
      EXPECT_TRUE(link.mux.driver_ended());
    }
  });
}


// One connection's streams: on its home scheduler by default, and with
// spread_streams on the server's other schedulers in turn (the multiplexer
// stays on the home, alone). Six streams echo at once over one link, every byte back intact;
// then three more are left open and stop() ends every stream task (on
// whichever scheduler) before it returns.
constexpr int kSpreadStreams = 6;
constexpr std::size_t kSpreadBytes = 1u << 20;

struct PlacementCase {
  const char* name;
  bool spread;
  std::vector<std::uint64_t> after_echoes;  // stream tasks per scheduler
  std::vector<std::uint64_t> after_open;
};

class PeerStreamPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PeerStreamPlacement, StreamsRunWhereTheOptionsSayAndStopEndsThemAll) {
  const auto& c = GetParam();
  auto opts = base_options();
  opts.threads = 3;
  opts.spread_streams = c.spread;
  TestUpstream server(opts);
  server.start();
  run_bounded(60s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTargets targets(ex);
    asio::co_spawn(ex, serve_echo_tcp(targets, kSpreadStreams + 3), asio::detached);
    auto link = co_await connected(server, Client::Libssl);
    if (!link) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    // The last echo to finish cancels `all_done`, which the body waits on.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    auto running = std::make_shared<int>(kSpreadStreams);
    for (int i = 0; i < kSpreadStreams; ++i) {
      auto echo = [](veil::MuxDispatcher mux, std::uint16_t port, std::shared_ptr<int> left,
                     asio::steady_timer& done) -> asio::awaitable<void> {
        auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, port));
        auto stream = co_await mux.open_stream(std::move(*req));
        EXPECT_TRUE(stream.ok());
        if (stream.ok()) co_await echo_through(*stream, kSpreadBytes, true);
        if (--*left == 0) done.cancel();
      };
      asio::co_spawn(ex, echo(link->mux, targets.tcp_port(), running, all_done), asio::detached);
    }
    co_await all_done.async_wait(use_tuple);
    EXPECT_EQ(*running, 0);
    // Every stream task ran to its end, where the options placed it (the
    // one connection's home is the first scheduler).
    EXPECT_TRUE(server.wait_for([](const PeerStats& s) { return s.streams_finished == kSpreadStreams; }, 10s));
    auto st = server.stats();
    EXPECT_EQ(st.streams_served, static_cast<std::uint64_t>(kSpreadStreams));
    EXPECT_EQ(st.streams_by_scheduler, c.after_echoes);

    // Three more, confirmed and left open; then stop().
    std::vector<veil::MuxStream> open;
    for (int i = 0; i < 3; ++i) {
      auto req = veil::encode_twxp_request(loopback_request(veil::kTwxpCmdTcpConnect, targets.tcp_port()));
      auto stream = co_await link->mux.open_stream(std::move(*req));
      EXPECT_TRUE(stream.ok());
      if (!stream.ok()) co_return;
      auto confirm = co_await stream->recv();
      EXPECT_TRUE(confirm && confirm->kind == veil::MuxEvent::Kind::Data && confirm->data.empty());
      open.push_back(std::move(*stream));
    }
    st = server.stats();
    EXPECT_EQ(st.streams_by_scheduler, c.after_open);
    EXPECT_EQ(st.streams_finished, static_cast<std::uint64_t>(kSpreadStreams));
    server.stop();
    st = server.stats();
    EXPECT_EQ(st.connections_ended, 1u);
    EXPECT_EQ(st.streams_served, static_cast<std::uint64_t>(kSpreadStreams + 3));
    EXPECT_EQ(st.streams_finished, static_cast<std::uint64_t>(kSpreadStreams + 3));
    // The client sees each open stream end without a FIN.
    for (auto& s : open) {
      auto item = co_await s.recv();
      EXPECT_TRUE(!item || item->kind == veil::MuxEvent::Kind::Reset);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerStreamPlacement,
                         ::testing::Values(PlacementCase{"OnTheHome", false, {6}, {9}},
                                           PlacementCase{"Spread", true, {0, 3, 3}, {0, 5, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Spread streams go round the schedulers other than their connection's
// home, passing over the homes of other live connections while some
// scheduler is none's home; once every other scheduler is a home, the plain
// turn again. Without spreading, the home.
TEST(PeerStreamPlacement, SpreadStreamsPassOverOtherConnectionsHomes) {
  asio::io_context ioc;
  PeerOptions opts = base_options();
  opts.spread_streams = true;
  ConnectionShared shared;
  shared.options = &opts;
  shared.schedulers.assign(4, ioc.get_executor());
  auto placements = [&](std::size_t home) {
    std::vector<std::size_t> got;
    for (std::uint64_t nth = 0; nth < 6; ++nth) got.push_back(shared.stream_scheduler(home, nth));
    return got;
  };
  using V = std::vector<std::size_t>;
  const ConnectionShared::HomeTicket own(shared, 0);
  EXPECT_EQ(placements(0), (V{1, 2, 3, 1, 2, 3}));
  {
    const ConnectionShared::HomeTicket other(shared, 2);
    EXPECT_EQ(placements(0), (V{1, 3, 1, 3, 1, 3}));
    EXPECT_EQ(placements(2), (V{3, 1, 3, 1, 3, 1}));
    const ConnectionShared::HomeTicket third(shared, 1);
    const ConnectionShared::HomeTicket fourth(shared, 3);
    EXPECT_EQ(placements(0), (V{1, 2, 3, 1, 2, 3}));
  }
  EXPECT_EQ(placements(0), (V{1, 2, 3, 1, 2, 3}));
  opts.spread_streams = false;
  EXPECT_EQ(placements(0), (V{0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velt::peer
