// The native UDP flow with a hand-driven server socket on loopback (the
// test seals and opens the server's packets) and a manual clock: the
// receiving rules on bad packets, the path-control answer, the idle end
// counted from application datagrams and replies only, the retirement of an
// expired canonical session, and the pure pieces (ICMP signal, oversized
// rule, association ids).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../upstream/fake_upstream.hpp"
#include "captured_output.hpp"
#include "native_flow_fixture.hpp"
#include "udp_v2_packets.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt_testing.hpp"
#include "vpn/native_udp_flow.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using flowtest::FlowHarness;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The inputs are fixed, so separate calls derive the same keys. The flow's owner and the test's
// server codec each call this and can then open one another's packets without a handshake.
veil::UdpV2KeyState test_keys() {
  std::array<std::uint8_t, 32> exporter{};
  exporter.fill(0x5A);
  return std::move(peer::derive_udp_v2_keys(exporter, 7, 1)).value();
}

// One packet on the server socket, or nothing within `limit` of real time.
asio::awaitable<std::optional<std::pair<base::Bytes, udp::endpoint>>> server_receive(udp::socket& socket,
                                                                                    std::chrono::seconds limit = 20s) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  // The limit runs on real time even in tests with a manual clock, because a manual clock that
  // nobody advances would never reach the deadline and a missing packet would hang the test.
  base::Clock& clock = velt::testing::real_clock();
  auto got = co_await base::with_deadline(clock, clock.now() + limit,
                                          socket.async_receive_from(asio::buffer(buf), from, use_tuple));
  // An empty result means the deadline passed first; a socket error is reported to the caller in
  // the same way.
  if (!got) co_return std::nullopt;
  auto [ec, n] = *got;
  if (ec) co_return std::nullopt;
  co_return std::make_pair(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from);
}

const net::TargetAddr kTarget = net::TargetAddr::ipv4({203, 0, 113, 7});
constexpr std::uint16_t kPort = 5000;
const udp::endpoint kAppDst(asio::ip::make_address_v4("203.0.113.7"), kPort);

// A canonical flow against the test's server socket.
struct ServerSide {
  // The codec numbers packets as it seals them, so the order of sealing, not of sending, decides
  // how far one packet lies behind another. The replay and window cases depend on this.
  peer::ServerUdpV2Session codec{test_keys()};
  std::shared_ptr<udp::socket> socket;
  udp::endpoint client;
  // Learned from the flow's first packet; until then `reply` has no valid association to fall back
  // on.
  std::uint32_t assoc = 0;
  int keepalives = 0;  // empty datagrams of the flow seen so far

  base::Bytes sealed(std::uint32_t association, base::ByteSpan payload) { return *codec.seal(association, payload); }
  // An association of 0 stands for the flow's own. The chosen id goes both into the encoded
  // datagram and into the sealing, so a reply for another association is consistent in itself and
  // is refused for its id alone.
  base::Bytes reply(const std::string& text, std::uint32_t association = 0) {
    const std::uint32_t a = association ? association : assoc;
    auto twxp = veil::encode_twxp_datagram(veil::TwxpDatagram{a, kTarget, kPort, flowtest::text_bytes(text)});
    return sealed(a, *twxp);
  }
  asio::awaitable<void> send(const base::Bytes& packet) {
    co_await socket->async_send_to(asio::buffer(packet), client, use_tuple);
  }
  // The next client packet that is not a keepalive, opened.
  asio::awaitable<std::optional<peer::ClientUdpPacket>> next_packet(bool skip_keepalives = true) {
    // The bound keeps a stream of keepalives or unreadable packets from holding the test here
    // without end; 64 packets without a match count as no packet.
    for (int i = 0; i < 64; ++i) {
      auto got = co_await server_receive(*socket);
      if (!got) co_return std::nullopt;
      // The sender's address is taken before the packet is opened, so later sends go to wherever
      // the latest packet came from, even if that packet did not open.
      client = got->second;
      auto opened = codec.open(got->first);
      if (!opened.ok()) continue;
      // Path-control messages are not TWXP datagrams, so they skip the keepalive check and go
      // straight to the caller.
      if (skip_keepalives && opened->association != veil::kPathControlAssociation) {
        auto d = veil::decode_twxp_datagram(opened->payload);
        if (d.ok() && d->payload.empty()) {
          ++keepalives;
          continue;
        }
      }
      co_return std::move(opened).value();
    }
    co_return std::nullopt;
  }
};

struct Started {
  std::shared_ptr<TunFlowContext> ctx;
  tun::UdpDatagramQueue::Sender tx;
  velt::testing::Spawned<base::Result<void, TunUdpFlowError>> flow;
};

// Binds the server socket, starts the flow with "hello" as its first datagram and waits for that
// packet. Receiving it fills in the client address and the association, so `send` and `reply` may
// be used only after this returns.
asio::awaitable<Started> start_flow(FlowHarness& h, base::Clock& clock, ServerSide& server,
                                    std::shared_ptr<veil::NativeUdpOwner> owner) {
  auto ex = co_await asio::this_coro::executor;
  server.socket = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto ctx = h.context(clock);
  auto [tx, rx] = tun::UdpDatagramQueue::create(256);
  NativeUdpFlowStart start{NativeUdpSetup{owner, nullptr, server.socket->local_endpoint()},
                           game::native_flow_traits("peer", std::nullopt, false, *ctx->config),
                           UdpTarget{kTarget, kPort, kAppDst},
                           flowtest::datagram(flowtest::text_bytes("hello"), kAppDst),
                           std::move(rx),
                           ctx,
                           h.packet_io};
  // The flow has to run alongside this coroutine, which is about to wait for the packet the flow
  // sends.
  auto flow = velt::testing::spawn(ex, run_native_udp_flow(std::move(start)));
  auto first = co_await server.next_packet();
  EXPECT_TRUE(first.has_value());
  if (first) server.assoc = first->association;
  // The caller must hold on to the sender: dropping it closes the queue and ends the flow, which
  // is how the tests stop one.
  co_return Started{ctx, std::move(tx), std::move(flow)};
}

void configure(FlowHarness& h) {
  h.config->upstreams.resize(1);
  h.config->upstreams[0].id = "peer";
  h.config->upstreams[0].uuid = "00112233-4455-6677-8899-aabbccddeeff";
  h.config->default_upstream = "peer";
  h.config->native_udp_enabled = true;
  h.route_default("peer");
}

// The payload of the next packet the flow hands to the application.
asio::awaitable<std::string> next_reply(FlowHarness& h) {
  // Waits on the real clock, so a reply that never comes ends in a marker string instead of a
  // hang. The marker then shows up in the failed comparison.
  auto got = co_await h.lane_rx.async_receive_for(velt::testing::real_clock(), 20s, asio::use_awaitable);
  if (got.status != base::ReceiveStatus::Item) co_return "<nothing>";
  auto reply = flowtest::parse_reply(got.item->bytes());
  if (!reply) co_return "<not a reply>";
  co_return std::string(reply->payload.begin(), reply->payload.end());
}

// Every bad packet is followed by a numbered good one. Had the bad one been delivered, the next
// reply would read "bad" or "stale" instead of the expected "good n", so a single comparison shows
// both that it was dropped and that the flow survived.
TEST(NativeUdpFlowReceive, BadServerPacketsAreDroppedAndTheFlowGoesOn) {
  FlowHarness h;
  configure(h);
  base::ManualClock clock;
  std::vector<std::string> seen;
  EXPECT_TRUE(velt::testing::run_async_test(2, 120s, [&]() -> asio::awaitable<void> {
    // The server's socket lives in the body, so it closes before its
    // io_context goes away.
    ServerSide server;
    auto owner = veil::NativeUdpOwner::create(test_keys(), clock.now() + 1h);
    auto st = co_await start_flow(h, clock, server, owner);
    struct Case {
      const char* name;
      std::function<base::Bytes()> make;
    };
    // The cases capture this and `old_packets` by reference and read them when they run, which is
    // why both may still be empty while the table is built.
    base::Bytes kept_for_replay;
    std::vector<base::Bytes> old_packets;
    // The packets are made by functions rather than stored, so each fresh one is sealed just
    // before it is sent and has a current packet number. Otherwise a case could be refused for its
    // age instead of its own defect. Most cases start from a valid reply and spoil one part: bytes
    // 20 to 27, for example, hold the packet number.
    const std::vector<Case> cases = {
        {"truncated to 50 bytes", [&] { auto p = server.reply("bad"); p.resize(50); return p; }},
        {"wrong routing tag", [&] { auto p = server.reply("bad"); p[0] ^= 1; return p; }},
        {"old key epoch", [&] { auto p = server.reply("bad"); p[19] ^= 1; return p; }},
        {"packet number 0", [&] { auto p = server.reply("bad"); std::fill(p.begin() + 20, p.begin() + 28, 0); return p; }},
        {"failing tag", [&] { auto p = server.reply("bad"); p.back() ^= 1; return p; }},
        {"another association", [&] { return server.reply("bad", server.assoc + 1000); }},
        {"path control of 16 bytes",
         [&] { return server.sealed(veil::kPathControlAssociation, base::Bytes(16, 0x22)); }},
        {"replayed packet", [&] { return kept_for_replay; }},
        {"128 behind the highest", [&] { return old_packets.front(); }},
    };
    // A valid packet first; the replay case sends it again.
    kept_for_replay = server.reply("good 0");
    // Sent once here and delivered. The replay case sends the same bytes again, so the repetition
    // is the one thing wrong with them.
    co_await server.send(kept_for_replay);
    seen.push_back(co_await next_reply(h));
    int marker = 1;
    for (const auto& c : cases) {
      // This case needs history. If the first of the 129 packets has number N, the last has N +
      // 128; delivering the last moves the highest number there and leaves the first exactly 128
      // behind. It was never sent before, so it is refused for its age and not as a replay.
      if (std::string(c.name) == "128 behind the highest") {
        // 129 packets sealed in order; the last is delivered, the first is
        // then 128 numbers behind it.
        for (int i = 0; i < 129; ++i) old_packets.push_back(server.reply("stale"));
        co_await server.send(old_packets.back());
        seen.push_back(co_await next_reply(h));
      }
      co_await server.send(c.make());
      // The marker is sealed after the bad packet and has a higher number. The nine cases run from
      // "good 1" to "good 9", so a reply left over from an earlier case would not match.
      const std::string good = "good " + std::to_string(marker++);
      co_await server.send(server.reply(good));
      const std::string got = co_await next_reply(h);
      EXPECT_EQ(got, good) << c.name;
      seen.push_back(got);
    }
    // 127 behind the highest is inside the window: accepted once.
    std::vector<base::Bytes> window;
    // With 128 packets the first is M and the last M + 127, one step closer than in the refused
    // case. The pair of tests pins the edge: 127 behind is accepted, 128 behind is not.
    for (int i = 0; i < 128; ++i) window.push_back(server.reply("window " + std::to_string(i)));
    co_await server.send(window.back());
    EXPECT_EQ(co_await next_reply(h), "window 127");
    co_await server.send(window.front());
    EXPECT_EQ(co_await next_reply(h), "window 0");
    // The same packet a second time must be dropped although its number is still inside the
    // window. The following reply proves it, because "window 0" would otherwise arrive before
    // "after window".
    co_await server.send(window.front());
    co_await server.send(server.reply("after window"));
    EXPECT_EQ(co_await next_reply(h), "after window");

    // A path challenge is answered at once with the same token.
    base::Bytes challenge = peer::path_control_message(veil::kPathChallenge, std::array<std::uint8_t, 16>{
                                                                                 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                                 12, 13, 14, 15, 16});
    co_await server.send(server.sealed(veil::kPathControlAssociation, challenge));
    // The manual clock has not moved, so the answer cannot have waited for a timer.
    auto answer = co_await server.next_packet();
    EXPECT_TRUE(answer && answer->association == veil::kPathControlAssociation);
    if (answer) {
      // The answer differs from the challenge in its first byte, the message type; the 16 token
      // bytes must come back unchanged.
      base::Bytes expected = challenge;
      expected[0] = veil::kPathResponse;
      EXPECT_EQ(answer->payload, expected);
    }
    { auto drop = std::move(st.tx); }
    // With the sender gone the flow ends by itself, and it must report success despite the packets
    // it dropped.
    auto ended = co_await st.flow.join();
    EXPECT_TRUE(ended.ok());
  }));
  EXPECT_EQ(seen.front(), "good 0");
}

// Advances the manual clock to `at` (from the flow's start) one second at a
// time, each step only once the flow waits on its tick, its idle end and its
// session's expiry again (a starved flow would otherwise count its times
// from a clock already moved on).
asio::awaitable<void> advance_to(base::ManualClock& clock, base::Clock::TimePoint start, std::chrono::seconds at) {
  // `advance_to` relies on this count: were the flow to wait on fewer alarms at a time, the wait
  // below would fail; were it to wait on more, the clock could move before the flow had set them
  // all.
  constexpr std::size_t kFlowWaits = 3;  // tick, idle end, session expiry
  while (clock.now() - start < at) {
    // Yielding lets the flow handle the previous second and set its alarms again before the next
    // step.
    EXPECT_TRUE(co_await velt::testing::yield_until([&] { return clock.pending_alarms() >= kFlowWaits; }))
        << "the flow stopped waiting at " << std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()
        << " s";
    // One step of the whole distance would jump over the ticks in between, and the flow would see
    // several periods pass at once.
    clock.advance(1s);
  }
}

// The flow answers a path challenge: it is still running.
asio::awaitable<bool> answers_challenge(ServerSide& server, std::uint8_t token_byte) {
  // Callers pick the token byte, so an answer to some other challenge is not taken for this one.
  std::array<std::uint8_t, 16> token{};
  token.fill(token_byte);
  co_await server.send(server.sealed(veil::kPathControlAssociation,
                                     peer::path_control_message(veil::kPathChallenge, token)));
  auto answer = co_await server.next_packet();
  // Byte 0 of the message is its type, so the token starts at byte 1. Keepalives queued ahead of
  // the answer are counted and skipped by `next_packet`.
  co_return answer && answer->association == veil::kPathControlAssociation && answer->payload[1] == token_byte;
}

// The idle limit is 180 s from the last application datagram or reply. Without a reply the flow
// ends at 180 s; a reply at 100 s moves the end to 100 + 180 = 280 s.
TEST(NativeUdpFlowIdle, KeepalivesDoNotKeepAFlowAliveButRepliesDo) {
  for (const bool reply_at_100s : {false, true}) {
    SCOPED_TRACE(reply_at_100s ? "a reply at 100 s" : "no reply");
    FlowHarness h;
    configure(h);
    base::ManualClock clock;
    int keepalives = 0;
    EXPECT_TRUE(velt::testing::run_async_test(2, 180s, [&]() -> asio::awaitable<void> {
      ServerSide server;
      const auto t0 = clock.now();
      // A day of validity keeps the session's expiry far from both end times, so idling is what
      // ends the flow.
      auto owner = veil::NativeUdpOwner::create(test_keys(), clock.now() + 24h);
      auto st = co_await start_flow(h, clock, server, owner);
      if (reply_at_100s) {
        co_await advance_to(clock, t0, 100s);
        co_await server.send(server.reply("late reply"));
        EXPECT_EQ(co_await next_reply(h), "late reply");
      }
      const auto end = reply_at_100s ? 280s : 180s;
      // One second before the end, at 179 s or 279 s, the flow must still run. The challenge sent
      // here is also part of the test: if answering it counted as activity, the flow would not end
      // one second later.
      co_await advance_to(clock, t0, end - 1s);
      EXPECT_FALSE(st.flow.done());
      EXPECT_TRUE(co_await answers_challenge(server, 0x33));
      co_await advance_to(clock, t0, end);
      auto ended = co_await st.flow.join();
      EXPECT_TRUE(ended.ok());
      // Covers the keepalives that `next_packet` read past, most of them while it looked for the
      // challenge's answer.
      keepalives = server.keepalives;
    }));
    // Keepalives went out meanwhile (empty datagrams) and did not keep the
    // flow alive. How many depends on how promptly the flow ran between clock
    // steps (a starved flow sends one for several missed periods), so only
    // their presence is checked.
    EXPECT_GE(keepalives, 1);
  }
}

// Checks the set-up alone, without starting a flow: the first attempt meets an expired session and
// fails, and the second must succeed on a new connection rather than meet the same one again.
TEST(NativeUdpSetup, ExpiredCanonicalSessionIsRefusedAndItsConnectionRetired) {
  base::ManualClock clock;
  pooltest::FakeUpstream fake(clock);
  FlowHarness h;
  h.config->upstreams.resize(1);
  h.config->upstreams[0].id = "peer";
  h.config->upstreams[0].uuid = "00112233-4455-6677-8899-aabbccddeeff";
  h.config->upstreams[0].server = "127.0.0.1:9";
  h.config->default_upstream = "peer";
  auto pool = std::make_shared<UpstreamPool>(h.config->upstreams[0].clone(), h.config, clock);
  // Counts successful connects, which shows whether the second attempt opened a new connection or
  // reused the first.
  int connections = 0;
  // The first connection's session has already expired; later ones are live.
  pool->set_connector([&, inner = fake.connector()](UpstreamConfig up, std::shared_ptr<const RuntimeConfig> rt)
      -> asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> {
    auto made = co_await inner(std::move(up), std::move(rt));
    if (made.ok()) {
      auto session = std::make_shared<CanonicalSession>();
      // The post-increment makes the first connection see 0 and get an expiry one second in the
      // past. Later ones get an hour, so a second attempt can succeed.
      const auto expiry = connections++ == 0 ? clock.now() - 1s : clock.now() + 1h;
      session->owner = veil::NativeUdpOwner::create(test_keys(), expiry);
      // The fake connector's result is kept and just the session is attached, so the pool handles
      // this connection like any other.
      made->canonical = session;
    }
    co_return made;
  });
  // The set-up finds the pool by its name in this table, so it has to be entered before the first
  // attempt.
  h.table->emplace("peer", pool);
  h.route_default("peer");
  EXPECT_TRUE(velt::testing::run_async_test(2, 60s, [&]() -> asio::awaitable<void> {
    auto ctx = h.context(clock);
    auto first = co_await set_up_native_udp("peer", *ctx);
    EXPECT_FALSE(first.ok());
    if (!first.ok()) {
      EXPECT_EQ(first.error().kind(), TunUdpFlowError::Kind::Expired);
      // The exact wording is checked along with the kind, so a changed message fails here.
      EXPECT_EQ(first.error().display(), "Native UDP v2 canonical session has expired");
    }
    auto second = co_await set_up_native_udp("peer", *ctx);
    EXPECT_TRUE(second.ok());
    if (second.ok()) {
      EXPECT_FALSE(second->session->owner->expired(clock.now()));
    }
    EXPECT_EQ(connections, 2) << "the expired connection is not handed out again";
    // Streams may still use it.
    auto lease = co_await pool->acquire();
    EXPECT_TRUE(lease.ok());
    // The pool was created outside this body and outlives it, so its connections are taken out and
    // marked dead before the body ends.
    for (auto& entry : pool->take_connections()) entry.dispatcher.mark_dead();
  }));
}

// A resolver that fails every query and counts them.
class FailingResolver final : public ServerNameResolver {
 public:
  // Queries are counted before failing, so the tests can tell a lookup that failed from one that
  // never took place.
  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(std::string,
                                                                          std::optional<std::string>) override {
    ++queries;
    co_return base::err(base::IoError::with_message(base::IoErrorKind::TimedOut, "no answer"));
  }
  std::atomic<int> queries{0};
};

// The server is given by name and the resolver can only fail, so a successful set-up must have
// used the pinned address. The second half removes the pin and expects the lookup's failure.
TEST(NativeUdpSetup, PinnedServerAddressesComeFirstAndNeedNoLookup) {
  base::ManualClock clock;
  pooltest::FakeUpstream fake(clock);
  auto resolver = std::make_shared<FailingResolver>();
  FlowHarness h;
  h.process->server_names = resolver;
  h.config->upstreams.resize(1);
  h.config->upstreams[0].id = "peer";
  h.config->upstreams[0].uuid = "00112233-4455-6677-8899-aabbccddeeff";
  h.config->upstreams[0].server = "relay.example:443";
  h.config->upstreams[0].pinned_addrs = {net::SocketAddr{net::IpAddr::v4(127, 0, 0, 9), 443, 0}};
  h.config->default_upstream = "peer";
  auto pool = std::make_shared<UpstreamPool>(h.config->upstreams[0].clone(), h.config, clock);
  // The fake connector supplies the connection, so the server address does not have to be
  // reachable.
  pool->set_connector(fake.connector());
  h.table->emplace("peer", pool);
  h.route_default("peer");
  EXPECT_TRUE(velt::testing::run_async_test(2, 60s, [&]() -> asio::awaitable<void> {
    auto ctx = h.context(clock);
    auto pinned = co_await set_up_native_udp("peer", *ctx);
    EXPECT_TRUE(pinned.ok()) << (pinned.ok() ? "" : pinned.error().display());
    if (pinned.ok()) {
      EXPECT_EQ(pinned->server, udp::endpoint(asio::ip::make_address_v4("127.0.0.9"), 443));
    }
    EXPECT_EQ(resolver->queries.load(), 0) << "pinned addresses need no lookup";

    // Without pinned addresses the name is looked up, and its failure is
    // worded as the pool words it.
    auto unpinned = std::make_shared<RuntimeConfig>(*h.config);
    // The pin is removed from a copy of the configuration. The pool was built from the pinned
    // entry and still has it, so the lookup that follows shows that the address comes from the
    // context's configuration.
    unpinned->upstreams[0].pinned_addrs.clear();
    auto ctx2 = h.context(clock);
    ctx2->config = unpinned;
    auto looked_up = co_await set_up_native_udp("peer", *ctx2);
    EXPECT_FALSE(looked_up.ok());
    if (!looked_up.ok()) {
      EXPECT_EQ(looked_up.error().kind(), TunUdpFlowError::Kind::ServerResolve);
      // The message names the configured server with its port and ends with the resolver's own
      // text, "no answer".
      EXPECT_EQ(looked_up.error().display(), "server address `relay.example:443` did not resolve: no answer");
    }
    // One query in total: none from the pinned set-up and one from this, with no second try after
    // the failure.
    EXPECT_EQ(resolver->queries.load(), 1);
    h.release_pools();
  }));
}

// The packet is 56 bytes: a 20-byte IPv4 header, 8 bytes of ICMP, and the start of the refused
// packet, that is its 20-byte IPv4 header and 8-byte UDP header. The arguments are a payload of
// 1300 bytes and a next-hop MTU of 1228.
TEST(NativeUdpFlow, FragNeededPacketMatchesTheLayout) {
  const udp::endpoint app(asio::ip::make_address_v4("10.7.0.2"), 40000);
  const udp::endpoint dst(asio::ip::make_address_v4("203.0.113.5"), 3478);
  const base::Bytes p = build_frag_needed_packet(app, dst, 1300, 1228);
  ASSERT_EQ(p.size(), 56u);
  // Version 4 with a header of five words, total length 56, no identification or fragment bits,
  // TTL 64 and protocol 1, which is ICMP.
  const base::Bytes head = {0x45, 0, 0, 56, 0, 0, 0, 0, 64, 1};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
  // The outer packet runs from the destination back to the application, the reverse of the quoted
  // one.
  EXPECT_EQ(base::Bytes(p.begin() + 12, p.begin() + 16), (base::Bytes{203, 0, 113, 5}));
  EXPECT_EQ(base::Bytes(p.begin() + 16, p.begin() + 20), (base::Bytes{10, 7, 0, 2}));
  // Type 3 with code 4 is "fragmentation needed", the message that path MTU discovery listens for.
  EXPECT_EQ(p[20], 3);
  EXPECT_EQ(p[21], 4);
  EXPECT_EQ(base::load_u16_be(p.data() + 24), 0);
  // The MTU is in the last two bytes of the 8-byte ICMP header, at 20 + 6 = 26; the two bytes
  // before it are unused and stay zero.
  EXPECT_EQ(base::load_u16_be(p.data() + 26), 1228);
  EXPECT_EQ(p[28], 0x45);
  // The quoted length is that of the whole refused packet, 1300 + 8 + 20 = 1328, although its
  // payload is not included.
  EXPECT_EQ(base::load_u16_be(p.data() + 30), 1328);
  // The quoted header has the don't-fragment bit set, since a packet that may be fragmented would
  // not cause this message.
  EXPECT_EQ(base::load_u16_be(p.data() + 34), 0x4000);
  EXPECT_EQ(p[36], 64);
  EXPECT_EQ(p[37], 17);
  // Quoted addresses and ports keep the direction in which the application sent, because the
  // receiving system uses them to find the socket concerned.
  EXPECT_EQ(base::Bytes(p.begin() + 40, p.begin() + 44), (base::Bytes{10, 7, 0, 2}));
  EXPECT_EQ(base::Bytes(p.begin() + 44, p.begin() + 48), (base::Bytes{203, 0, 113, 5}));
  EXPECT_EQ(base::load_u16_be(p.data() + 48), 40000);
  EXPECT_EQ(base::load_u16_be(p.data() + 50), 3478);
  // The UDP length covers its own header: 1300 + 8 = 1308. The zero checksum after it means "none"
  // in IPv4.
  EXPECT_EQ(base::load_u16_be(p.data() + 52), 1308);
  EXPECT_EQ(base::load_u16_be(p.data() + 54), 0);
  // Each checksum sums to zero over its own range.
  auto sums_to_zero = [&](std::size_t from, std::size_t len) {
    // An Internet checksum is the complement of a ones' complement sum. Adding up a range that
    // already holds its correct checksum therefore finishes at zero.
    return tun::checksum_finish(tun::checksum_add(0, std::span<const std::uint8_t>(p.data() + from, len))) == 0;
  };
  EXPECT_TRUE(sums_to_zero(0, 20));
  // The ICMP checksum covers everything after the outer header, 36 bytes, including the quoted
  // header with its own checksum. The inner header must therefore be complete before this sum is
  // taken.
  EXPECT_TRUE(sums_to_zero(20, 36));
  EXPECT_TRUE(sums_to_zero(28, 20));
  // Lengths saturate.
  const base::Bytes big = build_frag_needed_packet(app, dst, 70000, 1500);
  // 70000 + 28 does not fit in 16 bits. Wrapping would give 4492, a plausible but false length, so
  // the field stops at 65535, and the UDP length does the same.
  EXPECT_EQ(base::load_u16_be(big.data() + 30), 65535);
  EXPECT_EQ(base::load_u16_be(big.data() + 52), 65535);
}

TEST(NativeUdpFlow, NextHopMtuIsClamped) {
  // The MTU is the payload limit plus 28 bytes of IPv4 and UDP headers, held between 576 and 1500.
  // So 1200 gives 1228, 100 gives 128 and is raised to 576, and 2000 gives 2028 and is cut to
  // 1500. The last row shows that the low 32 bits of the limit count: the result is 1228, not
  // 1500.
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> rows = {
      {1200, 1228}, {100, 576}, {2000, 1500}, {548, 576}, {1472, 1500}, {(std::uint64_t{1} << 32) + 1200, 1228}};
  for (const auto& [max, mtu] : rows) EXPECT_EQ(native_udp_next_hop_mtu(max), mtu) << max;
}

// A limit of 0 lets everything through and the limit itself still fits: 1200 bytes pass and 1201
// are refused. Under the log policy a larger payload is reported but not refused.
TEST(NativeUdpFlow, OversizedRuleFollowsLimitAndPolicy) {
  struct Row {
    std::uint64_t max;
    NativeUdpOversizedPolicy policy;
    std::size_t len;
    bool refused;
    bool line;
  };
  const std::vector<Row> rows = {
      {0, NativeUdpOversizedPolicy::Drop, 60000, false, false},
      {1200, NativeUdpOversizedPolicy::Drop, 1200, false, false},
      {1200, NativeUdpOversizedPolicy::Drop, 1201, true, true},
      {1200, NativeUdpOversizedPolicy::Log, 1300, false, true},
  };
  for (const auto& r : rows) {
    RuntimeConfig config;
    config.native_udp_max_payload = r.max;
    config.native_udp_oversized_policy = r.policy;
    // A new capture for each row keeps the line of one row out of the comparison of the next.
    velt::testing::CapturedOutput capture;
    EXPECT_EQ(log_oversized_native_udp(config, kTarget, kPort, r.len), r.refused) << r.max << " " << r.len;
    // The text can contain a fixed "max=1200" because the rows that expect a line all use that
    // limit.
    const std::string expected =
        r.line ? "tun-udp: native UDP oversized payload for 203.0.113.7:5000: payload=" + std::to_string(r.len) +
                     " bytes, max=1200, policy=" + (r.policy == NativeUdpOversizedPolicy::Drop ? "drop" : "log") + "\n"
               : "";
    EXPECT_EQ(capture.err(), expected);
  }
}

// A first datagram of 1300 bytes meets a limit of 1200. The application is told by ICMP, the
// server gets nothing, and the refusal still counts as a normal end of the flow.
TEST(NativeUdpFlow, OversizedFirstDatagramSignalsTheAppAndSendsNothing) {
  FlowHarness h;
  configure(h);
  h.config->native_udp_max_payload = 1200;
  h.config->native_udp_oversized_policy = NativeUdpOversizedPolicy::Drop;
  base::ManualClock clock;
  EXPECT_TRUE(velt::testing::run_async_test(2, 60s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket server(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto [tx, rx] = tun::UdpDatagramQueue::create(256);
    auto ctx = h.context(clock);
    NativeUdpFlowStart start{NativeUdpSetup{veil::NativeUdpOwner::create(test_keys(), clock.now() + 1h), nullptr,
                                            server.local_endpoint()},
                             game::native_flow_traits("peer", std::nullopt, false, *ctx->config),
                             UdpTarget{kTarget, kPort, kAppDst}, flowtest::datagram(base::Bytes(1300, 7), kAppDst),
                             std::move(rx), ctx, h.packet_io};
    // Run in place rather than spawned, since the flow has to return by itself. The sender `tx` is
    // still open, so a closed queue cannot be the reason it ended.
    auto ended = co_await run_native_udp_flow(std::move(start));
    EXPECT_TRUE(ended.ok());
    // The signal was queued for the application before the flow returned, so it can be collected
    // afterwards.
    auto icmp = co_await h.lane_rx.async_receive_for(velt::testing::real_clock(), 5s, asio::use_awaitable);
    EXPECT_EQ(icmp.status, base::ReceiveStatus::Item);
    if (icmp.item) {
      EXPECT_EQ(icmp.item->size(), 56u);
      // The advertised MTU is the limit plus the headers, 1200 + 28, which tells the application
      // that payloads of 1200 bytes fit.
      EXPECT_EQ(base::load_u16_be(icmp.item->bytes().data() + 26), 1228);
    }
    EXPECT_EQ(server.available(), 0u) << "nothing went to the server";
  }));
  EXPECT_EQ(h.process->count(obs::Counter::pmtu_blackholes_detected), 1u);
  EXPECT_EQ(h.process->count(obs::Counter::data_bytes_sent), 0u);
}

// --- hand-offs to the physical network ---------------------------------------

// The calling thread (and the threads it starts) in a fresh network namespace
// with loopback up and two private addresses on it, standing in for game
// servers on the physical side; the thread's own namespace again at the end.
class PeerNamespace {
 public:
  PeerNamespace() {
    // The descriptor of the present namespace is opened before leaving it, as it is the way back.
    // The path goes through `thread-self` because namespaces belong to threads, and close-on-exec
    // keeps the descriptor from the shell started below.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // Entering a new network namespace needs privileges that a test run may lack. A failure leaves
    // `entered_` false, and the tests then skip themselves.
    entered_ = home_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
    if (entered_) {
      // The shell is started from this thread and so works inside the new namespace. The `&&`
      // chain gives 0 only if every command succeeded.
      entered_ = std::system("ip link set lo up && ip addr add 10.200.0.1/32 dev lo && "
                             "ip addr add 10.200.0.2/32 dev lo") == 0;
    }
  }
  ~PeerNamespace() {
    // The test is on `home_` and not on `entered_`: when the `ip` commands fail after the switch,
    // the thread still has to go back.
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  // A copy would close the same descriptor a second time.
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// Listing the directory opens a descriptor that is counted too. It adds one to every call and so
// cancels out when two counts are subtracted.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A Source engine query: game discovery, which a native flow hands to the
// physical network instead of the server.
base::Bytes discovery_query(int i) {
  // Four 0xFF bytes and 'T' open the query, and a zero byte ends its text. The number keeps the
  // queries distinct, so a test can tell which one arrived.
  base::Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 'T'};
  const std::string rest = "Source Engine Query " + std::to_string(i);
  b.insert(b.end(), rest.begin(), rest.end());
  b.push_back(0);
  return b;
}

TEST(NativeUdpFlowHandOff, AThousandDiscoveryDatagramsLeaveThroughOneSocket) {
  // Declared first, so the threads and sockets created later belong to this namespace and are gone
  // before the destructor switches back.
  PeerNamespace ns;
  if (!ns.entered()) GTEST_SKIP() << "network namespaces are unavailable";
  FlowHarness h;
  configure(h);
  base::ManualClock clock;
  constexpr int kDatagrams = 1000;
  // A set collapses repeated ports, so a flow that sends everything from one port leaves a single
  // entry.
  std::set<std::uint16_t> source_ports;
  int arrived = 0;
  std::ptrdiff_t added_descriptors = 0;
  EXPECT_TRUE(velt::testing::run_async_test(2, 120s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerSide server;
    udp::socket game(ex, udp::endpoint(asio::ip::make_address_v4("10.200.0.1"), 27015));
    auto owner = veil::NativeUdpOwner::create(test_keys(), clock.now() + 1h);
    auto st = co_await start_flow(h, clock, server, owner);
    // Taken once the flow is running, so its connection to the server is not counted as growth.
    const std::size_t before = open_descriptors();
    const udp::endpoint game_dst(asio::ip::make_address_v4("10.200.0.1"), 27015);
    udp::endpoint last_from;
    for (int i = 0; i < kDatagrams; ++i) {
      auto [ec] = co_await st.tx.async_send(flowtest::datagram(discovery_query(i), game_dst), use_tuple);
      EXPECT_FALSE(ec);
      // One at a time: the game server's receive queue never overflows.
      auto got = co_await server_receive(game);
      if (!got) break;
      ++arrived;
      // Recorded for every query, since a socket that was replaced halfway would show up as a
      // second port.
      source_ports.insert(got->second.port());
      last_from = got->second;
    }
    // Signed: descriptors the process opened earlier (the flow's set-up
    // among them) may close meanwhile, and the count then drops.
    added_descriptors = static_cast<std::ptrdiff_t>(open_descriptors()) - static_cast<std::ptrdiff_t>(before);
    // The game server's answer reaches the application from the address it
    // sent to.
    co_await game.async_send_to(asio::buffer(std::string("pong")), last_from, use_tuple);
    // The answer went to the hand-off socket's address, and the flow has to turn it into a packet
    // for the application.
    auto got = co_await h.lane_rx.async_receive_for(velt::testing::real_clock(), 20s, asio::use_awaitable);
    EXPECT_EQ(got.status, base::ReceiveStatus::Item);
    if (got.status == base::ReceiveStatus::Item) {
      auto reply = flowtest::parse_reply(got.item->bytes());
      EXPECT_TRUE(reply.has_value());
      if (reply) {
        EXPECT_EQ(reply->source, game_dst);
        EXPECT_EQ(reply->destination, flowtest::app_endpoint());
        EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), "pong");
      }
    }
    { auto drop = std::move(st.tx); }
    auto ended = co_await st.flow.join();
    EXPECT_TRUE(ended.ok());
  }));
  EXPECT_EQ(arrived, kDatagrams);
  // One socket for the flow, bound to the application's own port.
  EXPECT_EQ(source_ports, std::set<std::uint16_t>{flowtest::app_endpoint().port()});
  // At most the one hand-off socket may be added; opening a socket per datagram without closing it
  // would add about a thousand.
  EXPECT_LE(added_descriptors, 1);
}

// Game discovery normally leaves the tunnel directly, and this must not become a way round a block
// rule. Both targets get the same kind of query, so the rule is the one difference between them.
TEST(NativeUdpFlowHandOff, ABlockedTargetGetsNothingEvenAsGameDiscovery) {
  PeerNamespace ns;
  if (!ns.entered()) GTEST_SKIP() << "network namespaces are unavailable";
  FlowHarness h;
  h.config->upstreams.resize(1);
  h.config->upstreams[0].id = "peer";
  h.config->upstreams[0].uuid = "00112233-4455-6677-8899-aabbccddeeff";
  h.config->default_upstream = "peer";
  h.config->native_udp_enabled = true;
  routing::RoutingConfig routing;
  routing.default_action = routing::ActionConfig{"proxy", "peer"};
  routing::RuleConfig blocked;
  blocked.match_cidr = {"10.200.0.1/32"};
  blocked.action = routing::ActionConfig{"block", {}};
  routing.rules.push_back(blocked);
  auto built = routing::build_rule_engine(routing, "peer", h.config->upstream_ids());
  ASSERT_TRUE(built.ok()) << built.error();
  *h.rules = std::move(built).value();
  *h.table = h.process->upstream_table(h.config);
  base::ManualClock clock;
  EXPECT_TRUE(velt::testing::run_async_test(2, 120s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerSide server;
    // A real socket listens on the blocked address as well; without it a leaked datagram would go
    // unnoticed.
    udp::socket blocked_game(ex, udp::endpoint(asio::ip::make_address_v4("10.200.0.1"), 27015));
    udp::socket open_game(ex, udp::endpoint(asio::ip::make_address_v4("10.200.0.2"), 27015));
    auto owner = veil::NativeUdpOwner::create(test_keys(), clock.now() + 1h);
    auto st = co_await start_flow(h, clock, server, owner);
    for (int i = 0; i < 3; ++i) {
      // Game discovery to the blocked address, then to the open one: the
      // first is dropped, the second leaves directly.
      const udp::endpoint to_blocked(asio::ip::make_address_v4("10.200.0.1"), 27015);
      const udp::endpoint to_open(asio::ip::make_address_v4("10.200.0.2"), 27015);
      // The blocked query is queued ahead of the open one. When the open one arrives, the flow has
      // already dealt with the blocked one, so the final check needs no waiting time.
      co_await st.tx.async_send(flowtest::datagram(discovery_query(i), to_blocked), use_tuple);
      co_await st.tx.async_send(flowtest::datagram(discovery_query(100 + i), to_open), use_tuple);
      auto got = co_await server_receive(open_game);
      EXPECT_TRUE(got.has_value());
      if (got) {
        // Numbers from 100 on mark the queries for the open address, so a blocked query sent to
        // the wrong server would not match.
        EXPECT_EQ(got->first, discovery_query(100 + i));
      }
    }
    EXPECT_EQ(blocked_game.available(), 0u) << "the blocked game server got a datagram";
    { auto drop = std::move(st.tx); }
    auto ended = co_await st.flow.join();
    EXPECT_TRUE(ended.ok());
  }));
}

// The ids come from a shared counter, so nothing else may draw one between these two calls. Zero
// must not occur, and `ServerSide::reply` above uses it to mean "the flow's own association".
TEST(NativeUdpFlow, AssociationIdsAreConsecutive) {
  const std::uint32_t a = next_native_association_id();
  const std::uint32_t b = next_native_association_id();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace velt::client
