#pragma once
// The native UDP side channel of VPN mode: one captured UDP flow carried
// outside the camouflaged connection. Each datagram is sealed (native UDP v2
// for a connection with a canonical session, the legacy format otherwise)
// and sent in a UDP datagram of its own straight to the upstream server,
// which relays it and sends the replies back the same way.
//
// `set_up_native_udp` finds the sealing state and the server address for an
// upstream; `run_native_udp_flow` then carries the flow until it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "udp_target.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/game/udp_flow_error.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_flows.hpp"
#include "velt/veil/native_udp_datagram.hpp"

namespace velt::client {

struct CanonicalSession;

// A flow ends after this long without a datagram from the application or a
// reply from the server (keepalives do not count); 240 s for game traffic.
inline constexpr std::chrono::seconds kNativeUdpIdle{180};
inline constexpr std::chrono::seconds kNativeUdpGameIdle{240};
// Both flow timers tick at once and then at this interval.
inline constexpr std::chrono::seconds kNativeUdpTick{15};
inline constexpr std::size_t kNativeUdpReceiveBuffer = 65763;
// Game flows: this many waiting datagrams make the flow keep only the newest.
inline constexpr std::size_t kNativeUdpBacklogTrim = 33;
inline constexpr std::chrono::milliseconds kNativeUdpPmtuSignalGap{500};

// The next association id of the process: starts at 1 and never hands out 0
// or the path-control id 0xFFFFFFFF.
std::uint32_t next_native_association_id();

// What a native flow seals with and where it sends.
struct NativeUdpSetup {
  veil::NativeUdpOwnerRef owner;
  // The connection's canonical session (null for the legacy format).
  std::shared_ptr<CanonicalSession> session;
  asio::ip::udp::endpoint server;
};

// The upstream's server address (first IPv4 answer) and a pooled
// connection's sealing state. A canonical session found expired fails the
// set-up and its connection is not handed out for native UDP again.
asio::awaitable<base::Result<NativeUdpSetup, TunUdpFlowError>> set_up_native_udp(const std::string& upstream_id,
                                                                                const TunFlowContext& context);

struct NativeUdpFlowStart {
  NativeUdpSetup setup;
  // What the first datagram's verdict fixed for the flow: its upstream, its
  // owner, the dispatcher's game flag for the first datagram.
  game::NativeFlowTraits flow;
  UdpTarget target;  // of the first datagram
  tun::TunUdpDatagram first;
  tun::UdpDatagramReceiver queue;
  std::shared_ptr<const TunFlowContext> context;
  std::shared_ptr<tun::TunPacketIo> packet_io;
};

// Carries the flow until it ends: success when the application's queue
// closed, the flow went idle, the canonical session expired, the adapter
// went away or the first datagram was too large; the failure when a socket
// operation, a sealing or a send failed.
asio::awaitable<base::Result<void, TunUdpFlowError>> run_native_udp_flow(NativeUdpFlowStart start);

// Prints the oversized line when `native_udp_max_payload` is set and the
// payload exceeds it; true when the drop policy forbids sending it.
bool log_oversized_native_udp(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port,
                              std::size_t payload_len);

// The ICMP "fragmentation needed" packet (56 bytes) with which the
// application-visible destination tells the application that its datagram of
// `payload_len` bytes was too big for `next_hop_mtu`.
base::Bytes build_frag_needed_packet(const asio::ip::udp::endpoint& app, const asio::ip::udp::endpoint& app_destination,
                                     std::size_t payload_len, std::uint16_t next_hop_mtu);

// clamp(max + 28, 576, 1500) over the low 32 bits of the setting.
std::uint16_t native_udp_next_hop_mtu(std::uint64_t max_payload);

// Queues the ICMP packet unless one was sent less than 500 ms ago (or the
// last one lies in the future); `last_signal` is the flow's record of it.
// The throttled warning goes through `warnings`; each packet queued counts
// one pmtu_blackholes_detected in `counters`.
asio::awaitable<void> signal_native_udp_pmtu(base::ThrottledWarnings& warnings, obs::TransportCounters& counters,
                                             tun::PacketSender& lane,
                                             std::optional<base::Clock::TimePoint>& last_signal,
                                             base::Clock::TimePoint now, std::uint64_t max_payload,
                                             std::size_t payload_len, const asio::ip::udp::endpoint& app,
                                             const asio::ip::udp::endpoint& app_destination);

}  // namespace velt::client
