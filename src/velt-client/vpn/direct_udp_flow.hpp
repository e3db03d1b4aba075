#pragma once
// UDP that leaves through the physical network in VPN mode:
// - `run_direct_udp_flow`: a whole flow the path choice sent directly; one
//   physical socket, replies built back into packets for the application,
//   ended after 60 s without traffic either way;
// - `send_direct_hand_off`: one datagram of a native flow sent directly,
//   through the flow's one hand-off socket, whose reader delivers a peer's
//   replies while they keep coming within 10 s;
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
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "direct_udp.hpp"
#include "udp_target.hpp"
#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/client/game/udp_flow_error.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_flows.hpp"

namespace velt::client {

inline constexpr std::chrono::seconds kDirectUdpFlowIdle{60};
inline constexpr std::chrono::seconds kDirectReplyWait{10};
// Receive buffers of the direct sockets.
inline constexpr std::size_t kDirectUdpReceiveBuffer = 65763;

// The IPv4 socket address of a direct target; a name is asked for its A
// records through `names` (over the configured direct DNS servers) on every
// call.
asio::awaitable<base::Result<asio::ip::udp::endpoint, TunUdpFlowError>> resolve_direct_udp_ipv4(
    ServerNameResolver& names, const RuntimeConfig& config, net::TargetAddr target, std::uint16_t port);

// The peer a direct target's datagrams go to, asked by every direct send:
// its IPv4 socket address (resolve_direct_udp_ipv4), or nothing when the game
// policy does not let a direct socket send there (direct_peer_eligible).
asio::awaitable<base::Result<std::optional<asio::ip::udp::endpoint>, TunUdpFlowError>> direct_udp_peer(
    ServerNameResolver& names, const RuntimeConfig& config, net::TargetAddr target, std::uint16_t port);

struct DirectUdpFlowStart {
  tun::TunUdpDatagram first;
  UdpTarget target;  // of the first datagram (a fake address already turned into its name)
  OwnerName owner;
  // What the first datagram's verdict fixed for the flow.
  game::DirectFlowTraits traits;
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

// A peer that datagrams of a native flow were handed to, and until when its
// replies are taken.
struct HandOffPeer {
  asio::ip::udp::endpoint app_destination;
  base::Clock::TimePoint replies_until{};
};

// The peers of a hand-off socket, shared between the native flow and the
// socket's reply task.
struct HandOffPeers {
  std::mutex mu;  // held for one insert or one lookup
  std::unordered_map<asio::ip::udp::endpoint, HandOffPeer, EndpointHash> peers;
};

// The socket through which one native flow hands datagrams directly to the
// physical network: made on the first hand-off and kept for the flow's life,
// so the peers see one source port and the flow holds one descriptor.
struct DirectHandOff : DirectUdpBinding {
  std::shared_ptr<HandOffPeers> peers;
};

// Sends one datagram of a native flow through the flow's hand-off socket
// (made on first use, with its reply task); an unsafe peer is refused with
// its line and nothing is sent.
asio::awaitable<base::Result<void, TunUdpFlowError>> send_direct_hand_off(const DirectSend& send,
                                                                          DirectHandOff& hand_off,
                                                                          const TunFlowContext& context,
                                                                          std::shared_ptr<tun::TunPacketIo> packet_io);

// Delivers the replies of the hand-off socket's peers, each while it answers
// within 10 s of the last datagram sent to it or of its last reply; other
// datagrams are ignored. Ends when the socket closes or the adapter is gone.
// The replies are counted in `counters`.
asio::awaitable<void> direct_udp_reply_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                            std::shared_ptr<HandOffPeers> peers, asio::ip::udp::endpoint app_source,
                                            std::shared_ptr<tun::TunPacketIo> packet_io, base::Clock& clock,
                                            obs::TransportCounters& counters);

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

// Delivers replies of known peers (counted in `counters`) and reports each
// source on `replies`.
asio::awaitable<void> game_fallback_reply_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                               std::shared_ptr<SharedDirectPeers> peers,
                                               std::shared_ptr<tun::TunPacketIo> packet_io,
                                               DirectReplyQueue::Sender replies, asio::ip::udp::endpoint app_source,
                                               base::ThrottledWarnings& warnings, obs::TransportCounters& counters);

}  // namespace velt::client
