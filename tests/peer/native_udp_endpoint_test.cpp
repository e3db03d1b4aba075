// The native UDP port over loopback: a canonical session set up through the
// multiplexer of the product's camouflaged connection, then the project's
// client codecs (NativeUdpOwner, its seal and open) talking to the server's
// UDP port, through a loopback echo target.

#include "native_udp_endpoint.hpp"

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <velt/base/with_deadline.hpp>
#include <velt/veil/native_udp.hpp>

#include "product_client_fixture.hpp"
#include "session_client_fixture.hpp"
#include "udp_v2_packets.hpp"
#include "uuid_text.hpp"
#include "real_clock.hpp"

namespace velt::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using asio::ip::udp;

const auto kUuid = *uuid_from_text("aaaabbbb-cccc-dddd-eeee-ffff00001111");

// One client path: a UDP socket connected to the server's native port.
struct ClientPath {
  udp::socket socket;
  ClientPath(const asio::any_io_executor& ex, std::uint16_t server_port) : socket(ex) {
    socket.connect(udp::endpoint(asio::ip::address_v4::loopback(), server_port));
  }
};

struct NativeRun {
  int echoed = 0;
  int challenges_answered = 0;
  std::vector<std::string> refused;
};

// Sends `count` datagrams to the echo target one at a time and waits for
// each echo, answering path challenges on the way.
asio::awaitable<NativeRun> echo_native(veil::NativeUdpOwner& owner, ClientPath& path, std::uint32_t assoc,
                                       std::uint16_t echo_port, int count) {
  NativeRun run;
  std::vector<std::uint8_t> buf(65536);
  base::Clock& clock = velt::testing::real_clock();
  for (int i = 0; i < count; ++i) {
    const std::string text = "datagram " + std::to_string(i);
    veil::TwxpDatagram d{assoc, net::TargetAddr::ipv4({127, 0, 0, 1}), echo_port,
                         base::Bytes(text.begin(), text.end())};
    auto sealed = veil::seal_udp_v2_packet(owner, assoc, *veil::encode_twxp_datagram(d));
    EXPECT_TRUE(sealed.ok());
    if (!sealed.ok()) co_return run;
    (void)co_await path.socket.async_send(asio::buffer(*sealed), use_tuple);
    for (bool got = false; !got;) {
      // A safety net only: the echo comes at once unless something is broken.
      auto r = co_await base::with_deadline(clock, clock.now() + 20s, path.socket.async_receive(asio::buffer(buf), use_tuple));
      if (!r) {
        ADD_FAILURE() << "no echo for datagram " << i;
        co_return run;
      }
      auto [ec, n] = *r;
      if (ec) co_return run;
      auto opened = veil::open_udp_v2_packet(owner, base::ByteSpan(buf.data(), n), velt::testing::real_clock().now());
      if (!opened.ok()) {
        run.refused.push_back(opened.error().display());
        continue;
      }
      if (auto* answer = std::get_if<veil::UdpV2PathChallengeAnswer>(&*opened)) {
        (void)co_await path.socket.async_send(asio::buffer(answer->packet), use_tuple);
        ++run.challenges_answered;
        continue;
      }
      if (auto* reply = std::get_if<veil::TwxpDatagram>(&*opened)) {
        EXPECT_EQ(reply->assoc_id, assoc);
        EXPECT_EQ(reply->port, echo_port);
        EXPECT_EQ(base::as_text(reply->payload), text);
        got = true;
        ++run.echoed;
      }
    }
  }
  co_return run;
}

TEST(PeerNativeUdp, SessionKeysOpenTheUdpPortEchoAndPathChecks) {
  PeerOptions opts;
  opts.uuids = {kUuid};
  TestUpstream server(opts);
  server.start();
  EXPECT_EQ(server.udp_port(), server.port());
  run_bounded(30s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTargets echo(ex);
    asio::co_spawn(ex, serve_echo_udp(echo), asio::detached);
    auto link = co_await connect_product_link(server, kUuid);
    EXPECT_TRUE(link.ok());
    if (!link.ok()) co_return;
    EXPECT_TRUE(co_await exchange_caps(link->mux));
    auto seen = co_await start_session(link->mux, session_client_hello());
    EXPECT_EQ(seen.frames.size(), 2u);
    if (seen.frames.size() != 2) co_return;
    const auto& ready = seen.frames[1];
    auto keys = derive_udp_v2_keys(link->exporter, ready.session_id, ready.key_epoch);
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) co_return;
    auto owner = veil::NativeUdpOwner::create(*keys, velt::testing::real_clock().now() + 1h);

    ClientPath first(ex, server.udp_port());
    auto run = co_await echo_native(*owner, first, 7, echo.udp_port(), 200);
    EXPECT_EQ(run.echoed, 200);
    EXPECT_EQ(run.challenges_answered, 1);
    EXPECT_TRUE(run.refused.empty()) << run.refused.front();

    // A second path (another source port): challenged again, and replies
    // follow the client there.
    ClientPath second(ex, server.udp_port());
    run = co_await echo_native(*owner, second, 7, echo.udp_port(), 5);
    EXPECT_EQ(run.echoed, 5);
    EXPECT_EQ(run.challenges_answered, 1);

    // An empty datagram is a keepalive: taken, not relayed.
    auto keepalive = *veil::seal_udp_v2_packet(
        *owner, 7,
        *veil::encode_twxp_datagram(veil::TwxpDatagram{7, net::TargetAddr::ipv4({127, 0, 0, 1}), echo.udp_port(), {}}));
    (void)co_await second.socket.async_send(asio::buffer(keepalive), use_tuple);
    EXPECT_TRUE(co_await eventually(server, [](const PeerStats& s) { return s.native_keepalives == 1; }, 2s));

    // A packet the server must drop: a foreign routing tag.
    auto other = derive_udp_v2_keys(link->exporter, ready.session_id + 1, ready.key_epoch);
    auto stranger = veil::NativeUdpOwner::create(*other, velt::testing::real_clock().now() + 1h);
    auto foreign = *veil::seal_udp_v2_packet(*stranger, 7, base::Bytes{1, 2, 3});
    (void)co_await second.socket.async_send(asio::buffer(foreign), use_tuple);
    EXPECT_TRUE(co_await eventually(
        server, [](const PeerStats& s) { return s.last_native_error == "unknown routing tag"; }, 2s));

    // The session ends with its stream: its packets are no longer opened.
    const auto opened_before = server.stats().native_packets_opened;
    seen.stream = veil::MuxStream();
    EXPECT_TRUE(co_await eventually(server, [](const PeerStats& s) { return s.native_sessions_ended == 1; }, 20s));
    auto late = *veil::seal_udp_v2_packet(*owner, 7, *veil::encode_twxp_datagram(
                                                          veil::TwxpDatagram{7, net::TargetAddr::ipv4({127, 0, 0, 1}),
                                                                             echo.udp_port(), base::Bytes{1}}));
    (void)co_await second.socket.async_send(asio::buffer(late), use_tuple);
    EXPECT_TRUE(co_await eventually(
        server, [](const PeerStats& s) { return s.native_packets_dropped == 2; }, 2s));
    EXPECT_EQ(server.stats().native_packets_opened, opened_before);
    co_await close_link(server, *link);
  });
  auto st = server.stats();
  EXPECT_EQ(st.native_sessions, 1u);
  EXPECT_EQ(st.path_challenges_sent, 2u);
  EXPECT_EQ(st.path_responses_ok, 2u);
  EXPECT_EQ(st.native_datagrams_up, 205u);
  EXPECT_EQ(st.native_datagrams_down, 205u);
}

}  // namespace
}  // namespace velt::peer
