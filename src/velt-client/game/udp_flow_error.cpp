/*
 * Gives failures of a tunnelled UDP flow their names and readable text. An error holds a kind plus
 * either a wrapped cause or named text fields. display() switches on the kind, passing wrapped
 * causes on to their own display() and building the other messages from fixed text and fields
 * found through the table.
 */
#include "velt/client/game/udp_flow_error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"

namespace velt::client {

namespace {

// The inner strings are field names that display() looks up, such as "upstream" for NoPool, so a
// rename must be made in both places.
constexpr base::ErrorVariant kTunUdpFlowErrorVariants[] = {
    {"Ipv4Only"},
    {"NoGateway"},
    {"Route"},
    {"Resolve"},
    {"NoIpv4Address", {}, {"name"}},
    {"Socket"},
    {"RejectedPeer", {}, {"peer"}},
    {"NoUpstream", {}, {"upstream"}},
    {"ServerResolve"},
    {"ServerNoIpv4"},
    {"NoPool", {}, {"upstream"}},
    {"Acquire"},
    {"Expired"},
    {"Uuid"},
    {"Seal"},
    {"Receive"},
};
constexpr base::FieldTable<TunUdpFlowError::Kind> kTunUdpFlowFields{kTunUdpFlowErrorVariants};

}  // namespace

// Takes over the cause; the Seal case in display() reads it back as the same type.
TunUdpFlowError TunUdpFlowError::seal(veil::NativeUdpDatagramError e) { return {Kind::Seal, std::move(e)}; }

// The kind and the payload type must agree: the wrapped cause is dereferenced without a check, so
// code that builds an error must attach the type its case expects.
std::string TunUdpFlowError::display() const {
  switch (kind()) {
    case Kind::Ipv4Only: return "direct UDP egress supports IPv4 targets only";
    case Kind::NoGateway: return "direct UDP public egress requires a physical gateway";
    case Kind::Route:
      // Route is the one kind with two possible causes. TunError is tried first, and anything else
      // must be an IoError.
      if (const auto* e = payload<tun::TunError>()) return e->display();
      return payload<base::IoError>()->display();
    case Kind::Resolve:
    case Kind::Socket:
    case Kind::ServerResolve: return payload<base::IoError>()->display();
    case Kind::NoIpv4Address:
      return fmt::format("direct UDP: no IPv4 address for `{}`",
                         text(kTunUdpFlowFields.text(Kind::NoIpv4Address, "name")));
    case Kind::RejectedPeer:
      return fmt::format("game direct fallback rejected non-public game peer {}",
                         text(kTunUdpFlowFields.text(Kind::RejectedPeer, "peer")));
    case Kind::NoUpstream:
      return fmt::format("native UDP: no upstream `{}` in config",
                         text(kTunUdpFlowFields.text(Kind::NoUpstream, "upstream")));
    case Kind::ServerNoIpv4: return "native UDP: upstream has no IPv4 address";
    case Kind::NoPool:
      return fmt::format("native UDP: no pool for upstream `{}`",
                         text(kTunUdpFlowFields.text(Kind::NoPool, "upstream")));
    case Kind::Acquire: return payload<PoolError>()->display();
    // Needs no payload; the wording is borrowed from NativeUdpError so that both read the same.
    case Kind::Expired: return veil::NativeUdpError::expired().display();
    case Kind::Uuid: return payload<veil::UuidParseError>()->display();
    case Kind::Seal: return payload<veil::NativeUdpDatagramError>()->display();
    case Kind::Receive: return "native UDP recv failed: " + payload<base::IoError>()->display();
  }
  // Reached only by a kind without a case above, which gives an empty string.
  return {};
}

// The span points at a static array, so it stays valid for the whole run.
std::span<const base::ErrorVariant> TunUdpFlowError::variants() { return kTunUdpFlowErrorVariants; }

}  // namespace velt::client
