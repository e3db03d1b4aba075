// The native UDP side channel against the test upstream on loopback: the
// set-up through the pool (canonical session or legacy key), a flow that
// carries datagrams both ways to an echo server behind the upstream, the
// path challenge of a new client address, and the retirement of a
// connection whose canonical session has expired.

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "native_flow_fixture.hpp"
#include "upstream/peer_upstream_config.hpp"
#include "upstream_server.hpp"
#include "velt/client/upstream/canonical_session.hpp"
#include "velt/veil/derivations.hpp"
#include "velt_testing.hpp"
#include "vpn/native_udp_flow.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using flowtest::FlowHarness;
using asio::ip::udp;
// With this token a failed socket operation yields an error code instead of throwing, so a closed
// socket can end a loop quietly.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kUuidText = "7d3f1a2b-0c4e-4f6a-9b8c-112233445566";

peer::PeerOptions peer_options() {
  peer::PeerOptions o;
  o.uuids = {*veil::parse_uuid(kUuidText)};
  return o;
}

UpstreamConfig upstream_for(const peer::TestUpstream& server, const velt::testing::TempDir& dir) {
  return peertest::upstream_for(server, dir, kUuidText);
}

// Sends every datagram back to where it came from.
asio::awaitable<void> echo(std::shared_ptr<udp::socket> socket) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    // The coroutine runs detached and nobody joins it: closing the socket makes this receive fail,
    // which ends the loop. Its own shared_ptr keeps the socket alive until then.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buf.data(), n), from, use_tuple);
  }
}

// `replies` counts whatever came back and `intact` what also matched in address, payload and
// checksums, so a gap between the two points to damage rather than loss.
struct RoundTrips {
  int replies = 0;
  int intact = 0;
  bool flow_ok = false;
  std::string flow_error;
};

// One native flow to the echo server, behind a fake address for
// "localhost"; `count` datagrams sent one by one, each reply checked.
RoundTrips carry(peer::TestUpstream& server, bool canonical, int count) {
  velt::testing::TempDir dir;
  FlowHarness h;
  h.config->upstreams.push_back(upstream_for(server, dir));
  h.config->default_upstream = "peer";
  h.config->canonical_session_enabled = canonical;
  h.config->native_udp_enabled = true;
  // Zero means no payload limit, so the oversized rule stays out of these round trips.
  h.config->native_udp_max_payload = 0;
  h.route_default("peer");
  RoundTrips out;
  EXPECT_TRUE(velt::testing::run_async_test(2, 120s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo_socket = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ex, echo(echo_socket), asio::detached);
    const std::uint16_t port = echo_socket->local_endpoint().port();
    // The application sends to this assigned address and must see replies come from it, while the
    // upstream is given the name `localhost` and the echo server's real port.
    const udp::endpoint fake(h.fake_ips->assign("localhost"), port);
    auto ctx = h.context(velt::testing::real_clock());

    auto setup = co_await set_up_native_udp("peer", *ctx);
    // Checks inside the coroutine are EXPECT plus an explicit exit, because ASSERT expands to a
    // plain `return`, which a coroutine may not contain.
    EXPECT_TRUE(setup.ok()) << (setup.ok() ? "" : setup.error().display());
    if (!setup.ok()) co_return;
    EXPECT_EQ(setup->session != nullptr, canonical);
    EXPECT_EQ(setup->server, udp::endpoint(asio::ip::address_v4::loopback(), server.port()));

    auto [tx, rx] = tun::UdpDatagramQueue::create(256);
    // The first datagram travels inside the start record and later ones through the queue. The
    // loop therefore sends nothing at i = 0, where its text is "datagram 0" with no padding and
    // equals the one given here.
    NativeUdpFlowStart start{std::move(setup).value(),
                             game::native_flow_traits("peer", std::nullopt, false, *ctx->config),
                             UdpTarget{net::TargetAddr::from_domain("localhost"), port, fake},
                             flowtest::datagram(flowtest::text_bytes("datagram 0"), fake), std::move(rx), ctx,
                             h.packet_io};
    auto flow = velt::testing::spawn(ex, run_native_udp_flow(std::move(start)));
    for (int i = 0; i < count; ++i) {
      // The padding varies the length: i = 299 adds 299 bytes and i = 300 starts again at none.
      // Together with the number this exposes a reply that belongs to another datagram.
      const std::string text = "datagram " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x');
      if (i > 0) co_await tx.async_send(flowtest::datagram(flowtest::text_bytes(text), fake), use_tuple);
      auto got = co_await h.lane_rx.async_receive_for(velt::testing::real_clock(), 10s, asio::use_awaitable);
      // The first missing reply ends the loop, so `replies` is the length of the unbroken run and
      // a lost datagram costs one 10 s wait instead of one per remaining datagram.
      if (got.status != base::ReceiveStatus::Item) break;
      ++out.replies;
      auto reply = flowtest::parse_reply(got.item->bytes());
      if (reply && reply->source == fake && reply->destination == flowtest::app_endpoint() &&
          reply->payload == flowtest::text_bytes(text) && reply->header_checksum_ok && reply->udp_checksum_ok) {
        ++out.intact;
      }
    }
    tx = {};  // the dispatcher gives the flow up
    // Joining before the sockets and pools are released lets the flow finish while what it uses
    // still exists.
    auto ended = co_await flow.join();
    out.flow_ok = ended.ok();
    if (!ended.ok()) out.flow_error = ended.error().display();
    echo_socket->close();
    h.release_pools();
  }));
  return out;
}

TEST(NativeUdpFlowPeer, CanonicalSessionCarriesAThousandDatagramsEachWay) {
  peer::TestUpstream server(peer_options());
  server.start();
  // Capturing starts before the flow runs, since the activation line is written while the flow is
  // being carried.
  velt::testing::CapturedOutput capture;
  const RoundTrips r = carry(server, true, 1000);
  EXPECT_EQ(r.replies, 1000);
  EXPECT_EQ(r.intact, 1000);
  EXPECT_TRUE(r.flow_ok) << r.flow_error;
  const auto stats = server.stats();
  EXPECT_EQ(stats.native_datagrams_up, 1000u);
  EXPECT_EQ(stats.native_datagrams_down, 1000u);
  // The flow's socket is a new path for the session: challenged, answered.
  EXPECT_GE(stats.path_challenges_sent, 1u);
  // Equality means that no challenge went unanswered, however many the server chose to send.
  EXPECT_EQ(stats.path_responses_ok, stats.path_challenges_sent);
  const std::string lines = capture.err();
  EXPECT_NE(lines.find("tun-udp: native UDP side-channel active: assoc_id="), std::string::npos) << lines;
  EXPECT_NE(lines.find(", target=localhost:"), std::string::npos) << lines;
}

TEST(NativeUdpFlowPeer, LegacyFormatCarriesAThousandDatagramsEachWay) {
  peer::TestUpstream server(peer_options());
  server.start();
  const RoundTrips r = carry(server, false, 1000);
  EXPECT_EQ(r.replies, 1000);
  EXPECT_EQ(r.intact, 1000);
  EXPECT_TRUE(r.flow_ok) << r.flow_error;
  const auto stats = server.stats();
  EXPECT_EQ(stats.legacy_datagrams_up, 1000u);
  EXPECT_EQ(stats.legacy_datagrams_down, 1000u);
  EXPECT_EQ(stats.legacy_packets_dropped, 0u);
  // A zero here shows that the datagrams counted above went in the legacy format and none slipped
  // into the canonical one.
  EXPECT_EQ(stats.native_datagrams_up, 0u);
}

}  // namespace
}  // namespace velt::client
