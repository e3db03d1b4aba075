#pragma once
// The UDP dispatcher of VPN mode: the one task that reads every captured UDP
// datagram, groups datagrams into flows and hands each flow's datagrams, in
// order, to the flow's task through a bounded queue. Ordinary traffic is
// grouped per source and destination; game peer-to-peer traffic, which
// talks to many peers from one local port, is grouped per source only, so
// one flow (and one mapping on the far side) carries all of it. To decide
// that, the dispatcher remembers per source address recent relay activity
// and recent game classification, and asks the flow context's owner
// resolver (whose cache it shares) for the owning process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "udp_flow.hpp"
#include "velt/base/clock.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/udp_flows.hpp"

namespace velt::client {

inline constexpr std::chrono::seconds kDispatcherTick{15};
inline constexpr std::chrono::seconds kGameSourceWindow{180};
// How long the dispatcher's answer of no owner is kept: it asks about
// every datagram of a source not yet known, so a source without a findable
// owner holds up the one dispatch task with a table read at most once a
// second.
inline constexpr std::chrono::seconds kDispatchOwnerMissTtl{1};

// A flow's key: the application's source and, for a per-pair key, the
// destination as the application sent it (0.0.0.0:0 for a per-source key).
struct UdpDispatchKey {
  asio::ip::udp::endpoint source;
  asio::ip::udp::endpoint destination;
  bool per_source() const;
  bool operator==(const UdpDispatchKey&) const = default;
};

struct EndpointHash {
  std::size_t operator()(const asio::ip::udp::endpoint& e) const;
};
struct UdpDispatchKeyHash {
  std::size_t operator()(const UdpDispatchKey& k) const;
};

// Starts a flow task (the default spawns run_tun_udp_flow on the
// dispatcher's executor).
using UdpFlowSpawner = std::function<void(UdpFlowStart)>;

// The dispatcher's maps and rules, without the loop: one call per datagram
// and per tick. Owned by one task; not thread-safe.
class UdpDispatcher {
 public:
  UdpDispatcher(std::shared_ptr<const TunFlowContext> context, std::shared_ptr<tun::TunPacketIo> packet_io,
                UdpFlowSpawner spawn);

  // Looks the datagram's owner up through the flow context's resolver.
  void dispatch(tun::TunUdpDatagram datagram);
  // For a datagram whose owner the caller has looked up already.
  void dispatch(tun::TunUdpDatagram datagram, OwnerName owner);
  void tick();

  // The key a datagram would get right now, with the game flag it carries
  // (the maps are updated as dispatch would update them).
  struct Decision {
    UdpDispatchKey key;
    bool game_flag = false;
  };
  Decision decide(const tun::TunUdpDatagram& datagram, base::Clock::TimePoint now);

  std::size_t flow_count() const { return flows_.size(); }
  std::size_t relay_sources() const { return relay_activity_.size(); }
  std::size_t game_sources() const { return game_sources_.size(); }

 private:
  OwnerName owner_name(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination);
  Decision decide(const tun::TunUdpDatagram& datagram, const OwnerName& owner, base::Clock::TimePoint now);
  bool recent(const std::unordered_map<asio::ip::udp::endpoint, base::Clock::TimePoint, EndpointHash>& map,
              const asio::ip::udp::endpoint& source, base::Clock::TimePoint now, base::Clock::Duration window) const;

  std::shared_ptr<const TunFlowContext> context_;
  std::shared_ptr<tun::TunPacketIo> packet_io_;
  UdpFlowSpawner spawn_;
  std::unordered_map<UdpDispatchKey, tun::UdpDatagramSender, UdpDispatchKeyHash> flows_;
  std::unordered_map<asio::ip::udp::endpoint, base::Clock::TimePoint, EndpointHash> relay_activity_;
  std::unordered_map<asio::ip::udp::endpoint, base::Clock::TimePoint, EndpointHash> game_sources_;
};

// The dispatcher task: runs until the datagram channel is closed and empty.
// The first tick runs at once, then every 15 s.
asio::awaitable<void> run_udp_dispatcher(tun::UdpDatagramReceiver datagrams,
                                         std::shared_ptr<const TunFlowContext> context,
                                         std::shared_ptr<tun::TunPacketIo> packet_io, UdpFlowSpawner spawn = {});

}  // namespace velt::client
