#pragma once
// Server side of the streams a client opens: TCP connects relayed to
// loopback targets, and UDP associations relayed to loopback UDP targets.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <velt/veil/twxp.hpp>
#include <velt/veil/veil_mux.hpp>

#include "peer_options.hpp"

namespace velt::peer {

class TestUpstream;

// The loopback address a target stands for; nothing for any other address
// (the peer never reaches beyond loopback). "localhost" is 127.0.0.1.
std::optional<asio::ip::address> loopback_target(const net::TargetAddr& target);
// The address a stream's target stands for under the server's options: a
// name from `hosts` first, then a loopback target, or a documentation
// address when the options allow those; nothing for anything else.
std::optional<asio::ip::address> reachable_target(const net::TargetAddr& target, const PeerOptions& options);
// The address of a reply's source, as a TWXP target.
net::TargetAddr target_of(const asio::ip::address& a);

// Connects to the request's target, writes its initial data, confirms with
// an empty first frame when `confirm` is set, and relays both ways until
// both directions have ended; a failed connect resets the stream.
asio::awaitable<void> serve_tcp_connect(TestUpstream& server, veil::MuxStream stream,
                                        veil::TwxpRequest request, bool confirm);

// Announces the association (UdpAssocReady first), then relays one TWXP
// datagram per DATA frame to and from loopback UDP targets.
asio::awaitable<void> serve_udp_association(TestUpstream& server, veil::MuxStream stream,
                                            std::uint32_t assoc_id);

}  // namespace velt::peer
