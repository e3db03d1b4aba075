/*
 * Drives the ingress side of the UDP flow table with hand-built segments and checks what comes out
 * at three places: the datagram channel, the packet lane and the drop counter. A dispatched
 * segment is filtered, then enters a flow keyed by both addresses and ports, and leaves as a
 * datagram that carries a reply handle. Bytes sent into that handle come back on the lane as whole
 * IPv4/UDP packets with the addresses swapped. Time moves by a manual clock, so log intervals and
 * flow ages are exact. The sweep cases depend on the order of steps: a flow goes either after
 * enough silence or once its reply task has ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "captured_output.hpp"
#include "tun_test_packets.hpp"
#include "velt/base/clock.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/tun/udp_flows.hpp"
#include "velt/tun/udp_packet.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using namespace velt::tun::testing;
using velt::testing::run_async_test;
using velt::testing::yield_until;

const Ipv4 kApp = ip(10, 7, 0, 2);
const Ipv4 kRemote = ip(198, 51, 100, 1);

// Fixture parts every case needs: a table counting into its own counters, a
// lane and a datagram channel.
struct Rig {
  // The table is built from the clock and the counters, so both are declared ahead of it: members
  // are constructed in declaration order and destroyed in reverse.
  explicit Rig(asio::any_io_executor ex) : flows(std::move(ex), clock, counters) {}
  base::ManualClock clock;
  obs::TransportCounters counters;
  AdapterUdpFlowTable flows;
  // In both pairs `first` is the sending end and `second` the receiving end; resetting `second` is
  // how the tests make a consumer go away.
  std::pair<PacketSender, PacketReceiver> lane = PacketQueue::create(kForwardedLaneCapacity);
  std::pair<UdpDatagramSender, UdpDatagramReceiver> datagrams = udp_datagram_channel();

  std::uint64_t dropped() const { return counters.get(obs::Counter::tun_udp_ingress_dropped); }

  // Tests look at the channel and the table straight after this call, with no suspension in
  // between, so they rely on filtering and queueing being done when it returns.
  void dispatch(Ipv4 src, Ipv4 dst, const std::vector<std::uint8_t>& ip_payload) {
    dispatch_udp_ingress(src, dst, ip_payload, flows, lane.first, datagrams.first);
  }
};

// Each segment meets one of three outcomes: queued with a flow made for it, dropped and counted,
// or dropped without a count (loopback and malformed lengths). No case is both counted and queued.
TEST(IngressFilter, UdpDestinationsAndLengths) {
  struct Case {
    std::string name;
    Ipv4 destination;
    std::vector<std::uint8_t> ip_payload;
    bool counted;
    bool queued;
  };
  auto seg = [](unsigned port) { return udp_segment(40000, port, {1, 2, 3}); };
  // The segment is 11 bytes, an 8-byte header and 3 of payload, and only its length field is
  // changed. So 9 is valid with one payload byte, 7 cannot hold the header, and 12 claims one byte
  // more than there is.
  auto bad_length = [](unsigned length) {
    auto s = udp_segment(40000, 9999, {1, 2, 3});
    put16(s, 4, length);
    return s;
  };
  std::vector<Case> cases = {
      {"ordinary datagram", kRemote, seg(9999), false, true},
      {"UDP length shorter than the IP payload", kRemote, bad_length(9), false, true},
      {"loopback destination", ip(127, 0, 0, 1), seg(9999), false, false},
      {"loopback 127.1.2.3", ip(127, 1, 2, 3), seg(9999), false, false},
      {"IP payload below 8 bytes", kRemote, {0x9c, 0x40, 0x27, 0x0f, 0, 7, 0}, false, false},
      {"UDP length below 8", kRemote, bad_length(7), false, false},
      {"UDP length beyond the IP payload", kRemote, bad_length(12), false, false},
      {"multicast 224.0.0.251", ip(224, 0, 0, 251), seg(9999), true, false},
      {"multicast 239.255.255.250", ip(239, 255, 255, 250), seg(9999), true, false},
      {"adapter broadcast", ip(10, 7, 0, 255), seg(9999), true, false},
      {"limited broadcast", ip(255, 255, 255, 255), seg(9999), true, false},
      {"just below multicast", ip(223, 255, 255, 255), seg(9999), false, true},
  };
  // The destination here is the same remote address that the ordinary datagram uses, so the port
  // alone causes the drop.
  for (unsigned port : {137u, 138u, 139u, 1900u, 3702u, 5353u, 5355u, 27036u}) {
    cases.push_back({"port " + std::to_string(port), kRemote, seg(port), true, false});
  }
  run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      // A new rig for each case keeps flows and queued datagrams from carrying over, so the
      // expected sizes are 0 or 1.
      Rig rig(ex);
      auto before = rig.dropped();
      rig.dispatch(kApp, c.destination, c.ip_payload);
      EXPECT_EQ(rig.dropped() - before, c.counted ? 1u : 0u) << c.name;
      EXPECT_EQ(rig.datagrams.second.len(), c.queued ? 1u : 0u) << c.name;
      EXPECT_EQ(rig.flows.size(), c.queued ? 1u : 0u) << c.name;
    }
  });
}

TEST(UdpFlows, DatagramCarriesPayloadAddressesAndOneFlowPerTuple) {
  run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    auto segment = udp_segment(40000, 9999, {'a', 'b', 'c'});
    segment.push_back(0xEE);  // beyond the UDP length
    rig.dispatch(kApp, kRemote, segment);
    // The clock has not moved since the first dispatch, so this is also that datagram's time; the
    // later check for t0 + 5s shows that the second datagram refreshed the flow.
    auto t0 = rig.clock.now();
    rig.clock.advance(5s);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {'d'}));
    EXPECT_EQ(rig.flows.size(), 1u);
    const auto* entry = rig.flows.find(UdpFlowKey{kApp, 40000, kRemote, 9999});
    EXPECT_NE(entry, nullptr);
    // An ASSERT macro contains a plain return, which a coroutine may not have, so these bodies use
    // EXPECT and then guard by hand before dereferencing.
    if (entry) {
      EXPECT_EQ(entry->last_seen, t0 + 5s);
    }
    // Only the source port differs, which is enough for a second flow.
    rig.dispatch(kApp, kRemote, udp_segment(40001, 9999, {'e'}));
    EXPECT_EQ(rig.flows.size(), 2u);

    auto first = rig.datagrams.second.try_receive();
    auto second = rig.datagrams.second.try_receive();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(first->payload, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(first->destination, ipv4_endpoint(kRemote, 9999));
    EXPECT_EQ(first->source, ipv4_endpoint(kApp, 40000));
    EXPECT_EQ(second->payload, (std::vector<std::uint8_t>{'d'}));
  });
}

TEST(UdpFlows, RepliesBecomePacketsToTheApplication) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {'q'}));
    auto datagram = rig.datagrams.second.try_receive();
    EXPECT_TRUE(datagram);
    if (!datagram) co_return;
    EXPECT_TRUE(datagram->reply.send({'r', 'e', 'p'}));
    // More than one IPv4 packet can carry: the total length field ends at 65535, which leaves
    // 65535 - 20 - 8 = 65507 bytes of payload. The send still succeeds, and the packet is expected
    // to hold the first 65507 bytes.
    std::vector<std::uint8_t> big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(datagram->reply.send(big));

    auto p1 = co_await rig.lane.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(p1);
    if (!p1) co_return;
    auto b = p1->bytes();
    // 20 bytes of IPv4 header, 8 of UDP header and 3 of payload. The UDP header starts at 20, so
    // its ports are at 20 and 22 and its checksum at 26.
    EXPECT_EQ(b.size(), 31u);
    EXPECT_EQ(get32(b, 12), kRemote);
    EXPECT_EQ(get32(b, 16), kApp);
    EXPECT_EQ(get16(b, 20), 9999u);
    EXPECT_EQ(get16(b, 22), 40000u);
    EXPECT_EQ(get16(b, 26), reference_udp_checksum(b));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 28, b.end()), (std::vector<std::uint8_t>{'r', 'e', 'p'}));

    auto p2 = co_await rig.lane.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(p2);
    if (!p2) co_return;
    auto b2 = p2->bytes();
    EXPECT_EQ(b2.size(), 65535u);
    EXPECT_TRUE(std::equal(b2.begin() + 28, b2.end(), big.begin()));
    EXPECT_EQ(get16(b2, 26), reference_udp_checksum(b2));
  });
}

TEST(UdpFlows, FullOrClosedChannelDropsEveryDatagramWithOneLinePerInterval) {
  run_async_test(1, 20s, [&]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    auto before = rig.dropped();
    velt::testing::CapturedOutput capture;
    // Nothing reads the channel, so the first 2048 datagrams fill it and the other 52 are dropped,
    // with a single line for all of them.
    for (int i = 0; i < 2100; ++i) rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    std::string err = capture.err();
    EXPECT_EQ(rig.datagrams.second.len(), 2048u);
    EXPECT_EQ(err, "tun-udp: ingress queue full, datagram dropped: no available capacity\n");
    EXPECT_EQ(rig.dropped() - before, 52u);

    // Still within the interval: counted without a line; after it, one more.
    rig.clock.advance(9s);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    // Each err() call is expected to give only what was written since the one before, so an empty
    // string means this drop printed nothing.
    EXPECT_EQ(capture.err(), "");
    // Ten seconds after the first line the next drop prints again, and the one right behind it is
    // only counted: 52 + 1 + 2 = 55.
    rig.clock.advance(1s);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    EXPECT_EQ(capture.err(), "tun-udp: ingress queue full, datagram dropped: no available capacity\n");
    EXPECT_EQ(rig.dropped() - before, 55u);

    // A closed channel is a kind of its own.
    rig.datagrams.second.reset();
    // The clock has not moved since the last line, yet a line is due, because the interval is kept
    // separately for each kind of failure. All three drops count, which makes 58.
    for (int i = 0; i < 3; ++i) rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    EXPECT_EQ(capture.err(), "tun-udp: ingress queue full, datagram dropped: channel closed\n");
    EXPECT_EQ(rig.dropped() - before, 58u);
  });
}

TEST(UdpSweep, SilentFlowsAreEvictedAndTheirReplyTasksEnd) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    // The flows start 30 s apart. At 59 s the sweep must keep both; at 60 s the first has reached
    // the limit while the second has been silent for only 30 s.
    rig.clock.advance(30s);
    rig.dispatch(kApp, kRemote, udp_segment(40001, 9999, {1}));
    auto old_flow = rig.datagrams.second.try_receive();
    auto new_flow = rig.datagrams.second.try_receive();
    EXPECT_TRUE(old_flow && new_flow);
    if (!old_flow || !new_flow) co_return;

    rig.clock.advance(29s);
    rig.flows.sweep();
    EXPECT_EQ(rig.flows.size(), 2u);
    rig.clock.advance(1s);  // the first flow is now 60 s silent
    rig.flows.sweep();
    EXPECT_EQ(rig.flows.size(), 1u);
    EXPECT_EQ(rig.flows.find(UdpFlowKey{kApp, 40000, kRemote, 9999}), nullptr);
    // Its reply task was aborted: replies now fail.
    EXPECT_TRUE(co_await yield_until([&] { return old_flow->reply.is_closed(); }));
    EXPECT_FALSE(old_flow->reply.send({1}));
    EXPECT_FALSE(new_flow->reply.is_closed());
    EXPECT_TRUE(new_flow->reply.send({2}));
    auto p = co_await rig.lane.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(p);
  });
}

TEST(UdpSweep, FlowWhoseReplyTaskEndedIsReplaced) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {1}));
    auto first = rig.datagrams.second.try_receive();
    EXPECT_TRUE(first);
    if (!first) co_return;
    // The lane goes away: the reply task ends at its next reply.
    rig.lane.second.reset();
    // The send succeeds although the lane is gone, since it only hands the bytes to the reply
    // task; the task finds out when it tries to pass the packet on, and then the handle closes.
    EXPECT_TRUE(first->reply.send({1}));
    EXPECT_TRUE(co_await yield_until([&] { return first->reply.is_closed(); }));

    auto fresh = PacketQueue::create(kForwardedLaneCapacity);
    // Dispatch passes on `lane.first`, so the replacement flow gets the new lane. The ended flow's
    // task was tied to the old one.
    rig.lane.first = fresh.first;
    rig.dispatch(kApp, kRemote, udp_segment(40000, 9999, {2}));
    // Still one entry for the same tuple: the dead flow was replaced, not kept beside the new one.
    EXPECT_EQ(rig.flows.size(), 1u);
    auto second = rig.datagrams.second.try_receive();
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_FALSE(second->reply.is_closed());
    EXPECT_TRUE(second->reply.send({3}));
    auto p = co_await fresh.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(p);
    // A sweep also removes a flow whose task has ended.
    fresh.second.reset();
    EXPECT_TRUE(second->reply.send({4}));
    EXPECT_TRUE(co_await yield_until([&] { return second->reply.is_closed(); }));
    // The clock never advances in this test, so the flow is removed because its task ended and not
    // because of its age.
    rig.flows.sweep();
    EXPECT_EQ(rig.flows.size(), 0u);
  });
}

}  // namespace
}  // namespace velt::tun
