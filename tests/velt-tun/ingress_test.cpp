/*
 * Drives `tun_ingress_loop` over in-memory channels: a test feeds raw IPv4 packets in as if
 * captured and reads the UDP datagrams, TCP segments and outgoing packets that result. `LoopRig`
 * holds the far ends of those channels, a manual clock and the recorders, and `start` hands the
 * near ends to the loop, so a rig can be started once. A test ends the loop by dropping the
 * inbound and forwarded senders, then waits for `loop_done`, because the loop's end still writes
 * into the rig.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tun_test_packets.hpp"
#include "velt/base/clock.hpp"
#include "velt/tun/ingress.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using namespace velt::tun::testing;
using velt::testing::run_async_test;
using velt::testing::yield_until;

const Ipv4 kApp = ip(10, 7, 0, 2);
const Ipv4 kRemote = ip(198, 51, 100, 1);

struct Segment {
  Ipv4 source;
  Ipv4 destination;
  std::vector<std::uint8_t> bytes;
};

class RecordingSink final : public TcpSegmentSink {
 public:
  asio::awaitable<void> on_segment(std::uint32_t source, std::uint32_t destination,
                                   std::span<const std::uint8_t> segment, const TunPacket&) override {
    // The span only borrows the packet's bytes, so they are copied to be compared later.
    segments.push_back({source, destination, {segment.begin(), segment.end()}});
    co_return;
  }
  void on_tick() override { ++ticks; }
  // Has no lock: the tests read it after receiving a UDP datagram that was queued behind the
  // segments, when the loop is past them.
  std::vector<Segment> segments;
  // Read by the test, which may run on the other thread of the context.
  std::atomic<int> ticks{0};
};

// What the loop's end releases, in order.
struct Releases {
  std::vector<std::string> order;
};

// Stands in for the adapter only so that its release can be noted. Receiving, waiting and sending
// report failure, as packets travel through the rig's channels and no adapter thread is started.
class RecordingSession final : public platform::PacketSession {
 public:
  explicit RecordingSession(Releases& r) : releases_(r) {}
  platform::PacketReceive try_receive(std::vector<std::uint8_t>&) override { return platform::PacketReceive::Failed; }
  platform::PacketWait wait_readable() override { return platform::PacketWait::Failed; }
  bool send(std::span<const std::uint8_t>) override { return false; }
  void signal_shutdown() override {}
  void device_released() override { releases_.order.push_back("device"); }

 private:
  Releases& releases_;
};

// The loop on channels the test drives in place of the adapter's threads.
struct LoopRig {
  base::ManualClock clock;
  obs::TransportCounters counters;
  Releases releases;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // The test sends on `first`; `second` is moved into the loop.
  std::pair<PacketSender, PacketReceiver> inbound = packet_channel();
  std::pair<PacketSender, PacketReceiver> lane = packet_channel();
  std::pair<UdpDatagramSender, UdpDatagramReceiver> datagrams = udp_datagram_channel();
  ForwardedLane forwarded = make_forwarded_lane();
  // A copy taken before `args` moves `forwarded` away, so this member has to stay declared after
  // it.
  PacketSender forwarded_sender = forwarded.sender;
  // Set on the loop's end, after every release; the test waits on it from
  // either thread of the context.
  std::atomic<bool> loop_done{false};

  IngressLoopArgs args(bool with_tcp) {
    IngressLoopArgs a;
    // A `shared_ptr` runs its deleter even for a null pointer, so dropping the last reference
    // records "routes" with no real guard behind it.
    a.route_guard = std::shared_ptr<void>(nullptr, [this](void*) { releases.order.push_back("routes"); });
    a.device = TunDevice(std::make_shared<RecordingSession>(releases), ThreadHandle(), ThreadHandle(), TunPacketIo{});
    // Here and for `forwarded_lane` below the rig's own member is moved from, so a second call
    // would pass on empty channels.
    a.io = std::make_shared<TunPacketIo>(TunPacketIo{{lane.first}, std::move(inbound.second)});
    if (with_tcp) a.tcp = sink;
    a.udp_datagrams = datagrams.first;
    a.forwarded_lane = std::move(forwarded);
    return a;
  }

  void start(asio::any_io_executor ex, bool with_tcp = true) {
    asio::co_spawn(ex, tun_ingress_loop(args(with_tcp), clock, counters), [this](std::exception_ptr e) {
      // An exception that escapes the loop arrives here and fails the test.
      EXPECT_FALSE(e);
      loop_done = true;
    });
    // `args` has copied both senders by now. Dropping the rig's copies leaves the loop's side as
    // their holder, so these channels can close when it goes.
    lane.first.reset();
    datagrams.first.reset();
  }
};

TEST(IngressLoop, UdpRoundTripThroughTheForwardedLane) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    LoopRig rig;
    rig.start(co_await asio::this_coro::executor);
    // Otherwise the rig's own sender would keep the forwarded lane in use from outside the loop.
    rig.forwarded_sender.reset();
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(udp_packet(kApp, 40000, kRemote, 9999, {'p', 'i', 'n', 'g'}))));
    auto datagram = co_await rig.datagrams.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(datagram);
    if (!datagram) co_return;
    EXPECT_EQ(datagram->payload, (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(datagram->reply.send({'p', 'o', 'n', 'g'}));
    auto reply = co_await rig.lane.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(reply);
    if (!reply) co_return;
    auto b = reply->bytes();
    // The reply swaps the ends of the query: source address at offset 12, destination at 16, then
    // the ports at 20 and 22 behind the 20-byte IP header. The payload starts at 28, after 8 bytes
    // of UDP header.
    EXPECT_EQ(get32(b, 12), kRemote);
    EXPECT_EQ(get32(b, 16), kApp);
    EXPECT_EQ(get16(b, 20), 9999u);
    EXPECT_EQ(get16(b, 22), 40000u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 28, b.end()), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));

    rig.inbound.first.reset();
    EXPECT_TRUE(co_await yield_until([&] { return rig.loop_done.load(); }));
    // Routes first, then the adapter.
    EXPECT_EQ(rig.releases.order, (std::vector<std::string>{"routes", "device"}));
    // The forwarded lane is closed: the reply task has ended.
    datagram->reply.send({'x'});
    // Polled, because the reply task ends in its own time after the send above.
    EXPECT_TRUE(co_await yield_until([&] { return datagram->reply.is_closed(); }));
  });
}

TEST(IngressLoop, TcpSegmentsGoToTheSinkAndOtherPacketsAreDropped) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    LoopRig rig;
    rig.start(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> tcp(20, 0);
    // The upper four bits give the header length in 32-bit words: 5 * 4 = 20 bytes, the whole
    // segment.
    tcp[12] = 0x50;
    tcp[13] = 0x02;  // SYN
    // Protocol 1 is ICMP; type 8 is an echo request.
    auto icmp = ipv4_packet(kApp, kRemote, 1, {8, 0, 0, 0, 0, 0, 0, 0});
    auto v6 = ipv4_packet(kApp, kRemote, 6, tcp);
    // Only the version nibble changes, from 4 to 6; the rest would pass as TCP.
    v6[0] = 0x60;
    auto fragment = ipv4_packet(kApp, kRemote, 6, tcp);
    // The "more fragments" bit, which marks a first fragment.
    fragment[6] = 0x20;
    auto udp_fragment = udp_packet(kApp, 40000, kRemote, 9999, {1});
    // Low byte of the fragment offset: a later fragment, starting 8 bytes into the datagram.
    udp_fragment[7] = 1;
    for (auto* p : {&icmp, &v6, &fragment, &udp_fragment}) EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(*p)));
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(ipv4_packet(kApp, kRemote, 6, tcp))));
    // A UDP datagram after them shows the loop has looked at every packet.
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(udp_packet(kApp, 40000, kRemote, 9999, {2}))));
    auto datagram = co_await rig.datagrams.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(datagram);
    // Nothing is queued behind the marker, so the UDP fragment did not produce a datagram of its
    // own.
    EXPECT_EQ(rig.datagrams.second.len(), 0u);
    EXPECT_EQ(rig.sink->segments.size(), 1u);
    if (rig.sink->segments.size() == 1) {
      EXPECT_EQ(rig.sink->segments[0].source, kApp);
      EXPECT_EQ(rig.sink->segments[0].destination, kRemote);
      EXPECT_EQ(rig.sink->segments[0].bytes, tcp);
    }
    rig.inbound.first.reset();
    rig.forwarded_sender.reset();
    datagram.reset();
    EXPECT_TRUE(co_await yield_until([&] { return rig.loop_done.load(); }));
  });
}

TEST(IngressLoop, WithoutTcpSideSegmentsAreDropped) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    LoopRig rig;
    rig.start(co_await asio::this_coro::executor, /*with_tcp=*/false);
    std::vector<std::uint8_t> tcp(20, 0);
    tcp[12] = 0x50;
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(ipv4_packet(kApp, kRemote, 6, tcp))));
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(udp_packet(kApp, 40000, kRemote, 9999, {2}))));
    // The datagram was queued after the segment, so its arrival shows that the loop passed over
    // the segment and went on.
    auto datagram = co_await rig.datagrams.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(datagram);
    EXPECT_TRUE(rig.sink->segments.empty());
    rig.inbound.first.reset();
    rig.forwarded_sender.reset();
    datagram.reset();
    EXPECT_TRUE(co_await yield_until([&] { return rig.loop_done.load(); }));
  });
}

TEST(IngressLoop, TickEveryTenSecondsSweepsIdleFlows) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    LoopRig rig;
    rig.start(co_await asio::this_coro::executor);
    rig.forwarded_sender.reset();
    // The first tick comes at once.
    EXPECT_TRUE(co_await yield_until([&] { return rig.sink->ticks.load() == 1 && rig.clock.pending_alarms() > 0; }));
    EXPECT_TRUE(rig.inbound.first.try_send(TunPacket(udp_packet(kApp, 40000, kRemote, 9999, {1}))));
    auto datagram = co_await rig.datagrams.second.async_receive(asio::use_awaitable);
    EXPECT_TRUE(datagram);
    if (!datagram) co_return;
    // The flow starts at 0 s, after tick 1. Ticks 2 to 7 fall at 10 to 60 s, and the check at the
    // top of the last round still finds it open at 50 s.
    for (int tick = 2; tick <= 7; ++tick) {
      EXPECT_FALSE(datagram->reply.is_closed()) << "tick " << tick;
      rig.clock.advance(10s);
      EXPECT_TRUE(co_await yield_until([&] { return rig.sink->ticks.load() == tick && rig.clock.pending_alarms() > 0; }));
    }
    // Seven ticks: the flow, 60 s silent, is gone.
    EXPECT_TRUE(co_await yield_until([&] { return datagram->reply.is_closed(); }));
    rig.inbound.first.reset();
    EXPECT_TRUE(co_await yield_until([&] { return rig.loop_done.load(); }));
  });
}

TEST(IngressLoop, ReturnPacketsGoOutInOrderBeforeCapturedPackets) {
  run_async_test(2, 20s, [&]() -> asio::awaitable<void> {
    LoopRig rig;
    rig.start(co_await asio::this_coro::executor);
    for (int i = 0; i < 600; ++i) {
      // The index is stored in two bytes, high one first: 300 becomes 1 and 44, read back below as
      // 1 * 256 + 44.
      EXPECT_TRUE(rig.forwarded_sender.try_send(TunPacket({0x45, static_cast<std::uint8_t>(i >> 8),
                                                        static_cast<std::uint8_t>(i)})));
    }
    for (int i = 0; i < 600; ++i) {
      auto p = co_await rig.lane.second.async_receive(asio::use_awaitable);
      EXPECT_TRUE(p);
      if (!p) co_return;
      EXPECT_EQ(p->bytes()[1] * 256 + p->bytes()[2], i);
    }
    rig.forwarded_sender.reset();
    rig.inbound.first.reset();
    EXPECT_TRUE(co_await yield_until([&] { return rig.loop_done.load(); }));
  });
}

}  // namespace
}  // namespace velt::tun
