// A flow's UDP association through the tunnel, against an in-process
// upstream whose streams answer the association request as each case says,
// on a manual clock: the ready message starts the relay; a wrong one (another
// control message, or bytes that are no control message) or none before the
// stream ends each end the flow with its own line and open no association.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../upstream/fake_upstream.hpp"
#include "captured_output.hpp"
#include "native_flow_fixture.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/twxp.hpp"
#include "velt_testing.hpp"
#include "vpn/udp_flow.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using flowtest::FlowHarness;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const net::TargetAddr kTarget = net::TargetAddr::ipv4({203, 0, 113, 7});
constexpr std::uint16_t kPort = 5000;
const udp::endpoint kAppDst(asio::ip::make_address_v4("203.0.113.7"), kPort);
constexpr std::uint32_t kAssoc = 77;

base::Bytes control_bytes(veil::TwxpControl::UdpAssocReady ready) {
  return std::move(veil::encode_twxp_control(veil::TwxpControl{ready})).value();
}

// What the upstream's stream does after it has accepted the association
// request.
enum class Answer { Ready, OtherControl, NotControl, LateReady, CloseFirst, ResetFirst };

struct Case {
  const char* name;
  Answer answer;
  // The line the flow ends with; empty for a flow that relays.
  std::string line;
};

struct Seen {
  bool request_ok = false;          // the stream opened with a UDP-association request for the target
  std::optional<veil::TwxpDatagram> first;  // the first datagram, when it came
  bool answered = false;            // the answer has gone out (or the stream refused it)
};

// The upstream side of one association stream.
asio::awaitable<void> answer_stream(veil::MuxStream stream, Answer answer, base::ManualClock& clock, Seen& seen) {
  auto request = veil::decode_twxp_request(stream.open_payload());
  seen.request_ok = request.ok() && request->command == veil::kTwxpCmdUdpAssociate && request->target == kTarget &&
                    request->port == kPort && request->flags == 0 && request->initial_data.empty();
  switch (answer) {
    case Answer::Ready:
      (void)co_await stream.send(control_bytes({kAssoc}));
      break;
    case Answer::OtherControl:
      (void)co_await stream.send(std::move(veil::encode_twxp_control(
                                               veil::TwxpControl{veil::TwxpControl::HeartbeatPong{{1, 2, 3, 4}}}))
                                     .value());
      break;
    case Answer::NotControl:
      (void)co_await stream.send(pooltest::bytes_of("ok"));
      break;
    case Answer::LateReady:
      co_await clock.sleep_for(11s);
      (void)co_await stream.send(control_bytes({kAssoc}));
      seen.answered = true;
      break;
    case Answer::CloseFirst:
      (void)co_await stream.close();
      break;
    case Answer::ResetFirst:
      co_return;  // releasing the stream resets it
  }
  for (;;) {
    veil::MuxItem item = co_await stream.recv();
    if (!item || item->kind != veil::MuxEvent::Kind::Data) co_return;
    auto d = veil::decode_twxp_datagram(item->data);
    if (!d.ok()) co_return;
    if (!seen.first) seen.first = *d;
    // The answer comes from the target, under the association's id.
    auto reply = veil::encode_twxp_datagram(veil::TwxpDatagram{kAssoc, kTarget, kPort, pooltest::bytes_of("pong")});
    if (!(co_await stream.send(std::move(reply).value())).ok()) co_return;
  }
}

const std::string kWhere = "target=203.0.113.7:5000";

std::vector<Case> cases() {
  const std::string not_control = veil::decode_twxp_control(pooltest::bytes_of("ok")).error().display();
  return {
      {"ready", Answer::Ready, ""},
      {"other control message", Answer::OtherControl,
       "tun-udp: unexpected control frame waiting for UdpAssocReady (" + kWhere + "): HeartbeatPong([1, 2, 3, 4])"},
      {"not a control message", Answer::NotControl,
       "tun-udp: failed to decode UdpAssocReady (" + kWhere + "): " + not_control},
      {"ready after the wait", Answer::LateReady,
       "tun-udp: timed out waiting for UdpAssocReady after 10s (" + kWhere +
           ") — server may not support UDP_ASSOCIATE or outbound UDP is blocked"},
      {"stream closed first", Answer::CloseFirst, "tun-udp: stream closed before UdpAssocReady (" + kWhere + ")"},
      {"stream reset first", Answer::ResetFirst, "tun-udp: stream closed before UdpAssocReady (" + kWhere + ")"},
  };
}

TEST(UdpFlowAssociation, ReadyMessageStartsTheRelayAndAnyOtherAnswerEndsTheFlowWithItsLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    pooltest::FakeUpstream fake(clock);
    Seen seen;
    fake.state().mode = pooltest::ServerMode::Custom;
    fake.state().stream_handler = [&seen, &clock, answer = c.answer](veil::MuxStream s) {
      return answer_stream(std::move(s), answer, clock, seen);
    };
    FlowHarness h;
    h.config->upstreams.resize(1);
    h.config->upstreams[0].id = "peer";
    h.config->default_upstream = "peer";
    h.table->emplace("peer", pooltest::make_pool(h.config, "peer", fake, clock));
    h.route_default("peer");

    velt::testing::CapturedOutput capture;
    std::optional<flowtest::ReplyPacket> reply;
    bool ran_to_the_wait = true;
    base::Clock::Duration lasted{};
    EXPECT_TRUE(velt::testing::run_async_test(1, 60s, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = tun::UdpDatagramQueue::create(kUdpFlowQueueCapacity);
      co_await tx.async_send(flowtest::datagram(pooltest::bytes_of("ping"), kAppDst), use_tuple);
      auto flow = velt::testing::spawn(ex, run_tun_udp_flow(UdpFlowStart{std::move(rx), h.context(clock), h.packet_io}));
      const auto t0 = clock.now();
      if (c.answer == Answer::Ready) {
        auto got = co_await h.lane_rx.async_receive_for(velt::testing::real_clock(), 10s, asio::use_awaitable);
        if (got.status == base::ReceiveStatus::Item) reply = flowtest::parse_reply(got.item->bytes());
        tx = {};  // the dispatcher gives the flow up
      } else if (c.answer == Answer::LateReady) {
        // Still waiting just before the 10 s are up.
        std::function<bool()> nearly = [&] { return flow.done() || clock.now() - t0 >= 9900ms; };
        co_await pooltest::drive_until(clock, nearly, 100ms);
        ran_to_the_wait = !flow.done();
      }
      co_await pooltest::drive(clock, flow, 100ms, 30s);
      lasted = clock.now() - t0;
      EXPECT_TRUE(flow.done());
      if (c.answer == Answer::LateReady) {
        // The upstream's late answer meets a stream the flow has given up.
        std::function<bool()> answered = [&] { return seen.answered; };
        co_await pooltest::drive_until(clock, answered, 100ms, 5s);
        EXPECT_TRUE(seen.answered);
      }
      h.release_pools();
    }));
    const auto opened = h.process->count(obs::Counter::tun_udp_flows_opened);
    EXPECT_TRUE(seen.request_ok);
    const auto lines = pooltest::lines_with(capture.err(), "tun-udp: ");
    if (c.line.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(opened, 1u);
      ASSERT_TRUE(seen.first.has_value());
      EXPECT_EQ(seen.first->assoc_id, kAssoc);
      EXPECT_EQ(seen.first->target, kTarget);
      EXPECT_EQ(seen.first->port, kPort);
      EXPECT_EQ(seen.first->payload, pooltest::bytes_of("ping"));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->source, kAppDst);
      EXPECT_EQ(reply->destination, flowtest::app_endpoint());
      EXPECT_EQ(reply->payload, pooltest::bytes_of("pong"));
      EXPECT_TRUE(reply->header_checksum_ok && reply->udp_checksum_ok);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
      EXPECT_EQ(opened, 0u);
      EXPECT_FALSE(seen.first.has_value()) << "no datagram goes out before the association is ready";
    }
    if (c.answer == Answer::LateReady) {
      EXPECT_TRUE(ran_to_the_wait);
      EXPECT_GE(lasted, 10s);
      EXPECT_LT(lasted, 10s + 500ms);
    }
  }
}

}  // namespace
}  // namespace velt::client
