#pragma once
// UDP that leaves through the physical network in VPN mode:
// - `run_direct_udp_flow`: a whole flow the path choice sent directly; one
//   physical socket, replies built back into packets for the application,
//   ended after 60 s without traffic either way;
// - `start_direct_udp_flow`: one datagram of a native flow sent directly,
//   with a reply reader that lives while replies keep coming within 10 s;
// - `open_game_direct_fallback`: the game P2P direct socket of one native
//   flow, whose reply task tells the flow of every reply.
//
// Replies come from the peer and reach the application from the address it
// sent to (the app-visible destination), so a fake address stays fake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_flows.hpp"
#include "vpn/direct_udp.hpp"
#include "vpn/flow_context.hpp"
#include "vpn/udp_flow_error.hpp"
#include "vpn/udp_target.hpp"

namespace velt::client {

inline constexpr std::chrono::seconds kDirectUdpFlowIdle{60};
inline constexpr std::chrono::seconds kDirectReplyWait{10};
// Receive buffers of the direct sockets.
inline constexpr std::size_t kDirectUdpReceiveBuffer = 65763;

// A peer a direct socket may send to: a private IPv4 address (10/8,
// 100.64/10, 172.16/12, 192.168/16, not 10.7.0.255) on a port outside the
// local-discovery ports, or a public one the direct UDP tests accept.
bool direct_peer_eligible(const asio::ip::udp::endpoint& peer);

struct DirectUdpFlowStart {
  tun::TunUdpDatagram first;
  UdpTarget target;  // of the first datagram (a fake address already turned into its name)
  OwnerName owner;
  tun::UdpDatagramReceiver queue;
  std::shared_ptr<const TunFlowContext> context;
  std::shared_ptr<tun::TunPacketIo> packet_io;
};

// Runs the flow to its end; the failure when it could not start or its
// socket failed.
asio::awaitable<base::Result<void, TunUdpFlowError>> run_direct_udp_flow(DirectUdpFlowStart start);

// One datagram of a native flow that leaves directly.
struct DirectSend {
  net::TargetAddr target;
  std::uint16_t port = 0;
  base::ByteSpan payload;
  asio::ip::udp::endpoint app_destination;  // as the application sent it
  asio::ip::udp::endpoint app_source;       // the application's own address
};

asio::awaitable<base::Result<void, TunUdpFlowError>> start_direct_udp_flow(const DirectSend& send,
                                                                          const TunFlowContext& context,
                                                                          std::shared_ptr<tun::TunPacketIo> packet_io);

// Reads replies from `peer` (and only from it) until none came for 10 s.
asio::awaitable<void> direct_udp_reply_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                            asio::ip::udp::endpoint peer, asio::ip::udp::endpoint app_destination,
                                            asio::ip::udp::endpoint app_source,
                                            std::shared_ptr<tun::TunPacketIo> packet_io, base::Clock& clock);

// The flow's direct-reply channel: the (IPv4) sources of direct-fallback
// replies.
struct DirectReplySource {
  asio::ip::address_v4::uint_type address = 0;
  std::uint16_t port = 0;
};
using DirectReplyQueue = base::BoundedQueue<DirectReplySource>;
inline constexpr std::size_t kDirectReplyChannelCapacity = 64;

// The peers a fallback socket expects replies from, shared between the
// native flow and the socket's reply task.
struct SharedDirectPeers {
  std::mutex mu;  // held for one insert or one lookup
  DirectPeerMap peers;
};

// The game P2P direct-fallback socket of one native flow; empty until used.
struct GameDirectFallback {
  DirectRouteLeases leases;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::set<std::uint32_t> routed;  // IPv4 peers whose route set-up was started
  std::shared_ptr<SharedDirectPeers> peers;
};

struct GameFallbackSend {
  asio::ip::udp::endpoint peer;
  base::ByteSpan payload;
  asio::ip::udp::endpoint app_destination;
  asio::ip::udp::endpoint app_source;
};

// Sends one candidate datagram through the fallback socket (made on first
// use, with its reply task); refuses peers that are not public game peers.
asio::awaitable<base::Result<void, TunUdpFlowError>> open_game_direct_fallback(
    const GameFallbackSend& send, GameDirectFallback& fallback, const TunFlowContext& context,
    std::shared_ptr<tun::TunPacketIo> packet_io, DirectReplyQueue::Sender replies);

// Delivers replies of known peers and reports each source on `replies`.
asio::awaitable<void> game_fallback_reply_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                               std::shared_ptr<SharedDirectPeers> peers,
                                               std::shared_ptr<tun::TunPacketIo> packet_io,
                                               DirectReplyQueue::Sender replies, asio::ip::udp::endpoint app_source);

}  // namespace velt::client
