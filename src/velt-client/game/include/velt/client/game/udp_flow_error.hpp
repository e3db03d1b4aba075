#pragma once
// TunUdpFlowError: why a UDP flow of VPN mode could not start, could not send
// one datagram, or ended badly. The direct path fails on an IPv6 target, a
// public destination without a physical gateway, its host route, the target
// name's lookup or a socket; the native side channel fails on its upstream's
// set-up (unknown upstream, server address, pool, an expired session, the
// UUID), on sealing a datagram, or on its socket. Its display is the text the
// flow's failure line prints after its prefix.

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"
#include "velt/base/io_error.hpp"
#include "velt/client/upstream/pool_error.hpp"
#include "velt/tun/tun_error.hpp"
#include "velt/veil/derivations.hpp"
#include "velt/veil/native_udp_error.hpp"

namespace velt::client {

enum class TunUdpFlowErrorKind : std::uint8_t {
  Ipv4Only,          // a direct target that is not IPv4
  NoGateway,         // a public direct destination while the physical gateway is unknown
  Route,             // the host route through the gateway could not be installed
  Resolve,           // the direct target's name could not be looked up
  NoIpv4Address,     // the direct target's name has no IPv4 address
  Socket,            // a socket could not be opened, bound or used
  RejectedPeer,      // a game fallback peer that is not a public game peer
  NoUpstream,        // the native flow's upstream is not in the configuration
  ServerResolve,     // the upstream server's address could not be looked up
  ServerNoIpv4,      // the upstream server has no IPv4 address
  NoPool,            // the native flow's upstream has no pool
  Acquire,           // the pool gave no connection
  Expired,           // the connection's canonical session has expired
  Uuid,              // the upstream's UUID does not parse
  Seal,              // a datagram could not be sealed
  Receive,           // the native socket's receive failed
};

class TunUdpFlowError
    : public base::ErrorFamily<TunUdpFlowError, TunUdpFlowErrorKind, base::IoError, tun::TunError, PoolError,
                               veil::UuidParseError, veil::NativeUdpDatagramError> {
 public:
  // The value a successful result holds in its unused error slot.
  TunUdpFlowError() : ErrorFamily(Kind::Socket) {}

  // "direct UDP egress supports IPv4 targets only"
  static TunUdpFlowError ipv4_only() { return TunUdpFlowError(Kind::Ipv4Only); }
  // "direct UDP public egress requires a physical gateway"
  static TunUdpFlowError no_gateway() { return TunUdpFlowError(Kind::NoGateway); }
  // The install's own failure, or the failure to run it at all.
  static TunUdpFlowError route(tun::TunError e) { return {Kind::Route, std::move(e)}; }
  static TunUdpFlowError route(base::IoError e) { return {Kind::Route, std::move(e)}; }
  static TunUdpFlowError resolve(base::IoError e) { return {Kind::Resolve, std::move(e)}; }
  // "direct UDP: no IPv4 address for `name`"
  static TunUdpFlowError no_ipv4_address(std::string name) {
    return {Kind::NoIpv4Address, base::ErrorTexts{std::move(name)}};
  }
  static TunUdpFlowError socket(base::IoError e) { return {Kind::Socket, std::move(e)}; }
  // "game direct fallback rejected non-public game peer 10.1.2.3:3074"
  static TunUdpFlowError rejected_peer(std::string peer) {
    return {Kind::RejectedPeer, base::ErrorTexts{std::move(peer)}};
  }
  // "native UDP: no upstream `a` in config"
  static TunUdpFlowError no_upstream(std::string upstream) {
    return {Kind::NoUpstream, base::ErrorTexts{std::move(upstream)}};
  }
  static TunUdpFlowError server_resolve(base::IoError e) { return {Kind::ServerResolve, std::move(e)}; }
  // "native UDP: upstream has no IPv4 address"
  static TunUdpFlowError server_no_ipv4() { return TunUdpFlowError(Kind::ServerNoIpv4); }
  // "native UDP: no pool for upstream `a`"
  static TunUdpFlowError no_pool(std::string upstream) {
    return {Kind::NoPool, base::ErrorTexts{std::move(upstream)}};
  }
  static TunUdpFlowError acquire(PoolError e) { return {Kind::Acquire, std::move(e)}; }
  // The native UDP error's own text for an expired session.
  static TunUdpFlowError expired() { return TunUdpFlowError(Kind::Expired); }
  static TunUdpFlowError uuid(veil::UuidParseError e) { return {Kind::Uuid, std::move(e)}; }
  // Out of line: g++ 12 at -O2 reports the inner variant of the moved error
  // as maybe uninitialized when this is inlined into the sealing call.
  static TunUdpFlowError seal(veil::NativeUdpDatagramError e);
  // "native UDP recv failed: ..."
  static TunUdpFlowError receive(base::IoError e) { return {Kind::Receive, std::move(e)}; }

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::client
