#pragma once
// The adapter ingress loop: the one task through which every captured packet
// passes. It checks each packet, hands TCP segments to the TCP side and UDP
// datagrams to the flow engine, moves the packets that endpoint and reply
// tasks build (the forwarded lane) to the adapter, and sweeps idle UDP flows
// every 10 s. It owns the open adapter and the adapter's routes: when the
// inbound channel ends, the routes are released, then the adapter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/packet.hpp"
#include "velt/tun/tcp_segment_sink.hpp"
#include "velt/tun/udp_flows.hpp"

namespace velt::tun {

// A lane of the ingress loop's own: packets built by the UDP reply tasks
// (and by the TCP endpoints of a table given its sender) that a task of the
// loop moves onto the adapter's first lane. The caller makes it and gives
// both ends to the ingress loop. The client hands its TCP table the
// adapter's lanes instead, so that the writers take the endpoints' segments
// without a task in between.
struct ForwardedLane {
  PacketSender sender;
  PacketReceiver receiver;
};
ForwardedLane make_forwarded_lane();
inline constexpr std::chrono::seconds kIngressTick{10};

struct TunIoError {
  enum class Kind : std::uint8_t { Closed, Io };
  Kind kind = Kind::Closed;
  std::string text;  // for Io
};
// "tun adapter closed" or "tun io: {}".
std::string to_string(const TunIoError& error);

struct IngressLoopArgs {
  // Whatever removes the adapter's routes when released (may be empty).
  std::shared_ptr<void> route_guard;
  TunDevice device;
  std::shared_ptr<TunPacketIo> io;
  // The TCP side; without one, TCP segments are dropped.
  std::shared_ptr<TcpSegmentSink> tcp;
  UdpDatagramSender udp_datagrams;
  ForwardedLane forwarded_lane;
};

// `clock` times the ticks and the adapter-side UDP flows; the datagrams the
// flows drop are counted in `counters`.
asio::awaitable<void> tun_ingress_loop(IngressLoopArgs args, base::Clock& clock, obs::TransportCounters& counters);

}  // namespace velt::tun
