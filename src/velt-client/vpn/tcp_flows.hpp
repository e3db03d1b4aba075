#pragma once
// TCP flows of VPN mode: every connection an application opens through the
// adapter arrives as a TunTcpFlow; each is carried through a tunnel stream,
// directly through the physical gateway, or not at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "velt/base/error_family.hpp"
#include "velt/base/io_error.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/tunnel_open_error.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client {

// The pauses before the second and third owner lookups.
inline constexpr std::chrono::milliseconds kOwnerRetryFirst{60};
inline constexpr std::chrono::milliseconds kOwnerRetrySecond{120};

enum class TunTcpFlowErrorKind : std::uint8_t {
  Codec,          // the stream's open request could not be encoded
  Open,           // no tunnel stream
  Carry,          // the relay or the direct copy failed
  NoGateway,      // split direct is on but the physical gateway is unknown
  DirectConnect,  // the direct connection through the physical gateway failed
};

// Why a flow of the adapter ended badly; its display is the text after
// "tun tcp: ".
class TunTcpFlowError : public base::ErrorFamily<TunTcpFlowError, TunTcpFlowErrorKind, veil::TwxpError,
                                                 TunnelOpenError, EgressError, base::IoError> {
 public:
  static TunTcpFlowError codec(veil::TwxpError e) { return {Kind::Codec, std::move(e)}; }
  static TunTcpFlowError open(TunnelOpenError e) { return {Kind::Open, std::move(e)}; }
  static TunTcpFlowError carry(EgressError e) { return {Kind::Carry, std::move(e)}; }
  // "tun: split_direct enabled but physical gateway is unknown".
  static TunTcpFlowError no_gateway() { return TunTcpFlowError(Kind::NoGateway); }
  static TunTcpFlowError direct_connect(base::IoError e) { return {Kind::DirectConnect, std::move(e)}; }

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

// The name as the analytics line shows it: trimmed, trailing dots removed,
// ASCII letters lower-cased.
std::string analytics_destination(std::string_view name);

// Whether a flow's end text is printed: texts of ordinary connection ends
// (aborted or reset connections, a broken pipe, a closed dispatcher) only
// in verbose mode.
bool tcp_flow_end_visible(std::string_view text);

// Starts one flow task per received flow; returns when the channel closes.
asio::awaitable<void> run_tcp_flow_acceptor(tun::TcpFlowReceiver flows, std::shared_ptr<const TunFlowContext> context);

// Carries one flow to its end; reports on standard error.
asio::awaitable<void> handle_tun_tcp_flow(tun::TunTcpFlow flow, std::shared_ptr<const TunFlowContext> context);

}  // namespace velt::client
