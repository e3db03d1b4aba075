#pragma once
// TCP flows of VPN mode: every connection an application opens through the
// adapter arrives as a TunTcpFlow; each is carried through a tunnel stream,
// directly through the physical gateway, or not at all.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "velt/tun/channel_stream.hpp"
#include "vpn/flow_context.hpp"

namespace velt::client {

// The pauses before the second and third owner lookups.
inline constexpr std::chrono::milliseconds kOwnerRetryFirst{60};
inline constexpr std::chrono::milliseconds kOwnerRetrySecond{120};

// "tun: split_direct enabled but physical gateway is unknown".
std::string split_direct_gateway_error();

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
