#pragma once
// One UDP flow of an application in VPN mode. The dispatcher starts
// `run_tun_udp_flow` for each new flow and feeds it the flow's datagrams, in
// order, through the flow's queue (the first datagram is already in it).
// The task decides the flow's path on the first datagram and keeps it for
// the flow's life; it ends on its own (idle time, refusal, error).

#include <memory>

#include <asio/awaitable.hpp>

#include "velt/client/vpn/flow_context.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_flows.hpp"

namespace velt::client {

// Datagrams waiting for one flow task.
inline constexpr std::size_t kUdpFlowQueueCapacity = 256;

struct UdpFlowStart {
  // The flow's queue; its first datagram (with the flow's reply handle) is
  // the first item.
  tun::UdpDatagramReceiver queue;
  std::shared_ptr<const TunFlowContext> context;
  // The adapter's packet half: replies from addresses other than the first
  // datagram's destination are built as packets and sent on its first lane.
  std::shared_ptr<tun::TunPacketIo> packet_io;
  // The dispatcher's game flag for the flow's first datagram.
  bool game_flag = false;
};

// How long a flow's UDP association waits for its first frame from the
// upstream. (How long a flow lives without traffic either way is one of its
// first-datagram attributes: 180 s, or 240 s for realtime traffic that is
// allowed over the tunnel.)
inline constexpr std::chrono::seconds kUdpAssocReadyWait{10};

asio::awaitable<void> run_tun_udp_flow(UdpFlowStart start);

}  // namespace velt::client
