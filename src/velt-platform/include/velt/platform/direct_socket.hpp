#pragma once
// Sockets that must leave through the physical network while the adapter's
// routes cover the whole IPv4 space.

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::platform {

// A system socket handle of any protocol: SOCKET on Windows, a descriptor
// elsewhere. (Asio's own handle types differ per protocol on Windows.)
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// What tying a socket to the gateway's interface came to.
enum class InterfaceTie : std::uint8_t {
  // Its packets leave through that interface whatever the routing table
  // says: it needs no route of its own, and no route change pulls it into
  // the adapter.
  Tied,
  // Left as it is (the host cannot tie sockets, or no interface holds the
  // gateway): where it goes is the routing table's choice.
  Untied,
  // The system refused; errno says why.
  Refused,
};

// Linux: binds the socket to the interface whose subnet holds `gateway`
// (SO_BINDTODEVICE). Windows: leaves it untied.
InterfaceTie tie_to_gateway_interface(NativeSocket socket, const asio::ip::address_v4& gateway);

// Whether tie_to_gateway_interface would tie a socket to the interface of
// `gateway` (Linux: an interface holds the gateway's subnet; Windows: never).
bool can_tie_to_gateway_interface(const asio::ip::address_v4& gateway);

// tie_to_gateway_interface as a yes or no: false only when it was refused.
inline bool bind_to_gateway_interface(NativeSocket socket, const asio::ip::address_v4& gateway) {
  return tie_to_gateway_interface(socket, gateway) != InterfaceTie::Refused;
}

// How long the system itself lets a TCP connect to a silent address take.
// Linux: the SYN retransmissions allowed by net.ipv4.tcp_syn_retries, from an
// initial retransmission timeout of 1 s doubled each time (127 s with the
// default 6). Windows: 21 s.
std::chrono::seconds system_connect_limit();

// One UDP request and reply, blocking: a socket bound to 0.0.0.0:0 (and to
// the gateway's interface as above), send and receive limits of `limit`,
// connected to `server`:`port`; `request` sent once, one datagram received
// into a zeroed buffer of `capacity` bytes. Returns the received bytes or the
// system's error.
base::Result<base::Bytes, base::IoError> udp_exchange_once(const asio::ip::address_v4& server, std::uint16_t port,
                                                           base::ByteSpan request, std::size_t capacity,
                                                           std::chrono::milliseconds limit,
                                                           const asio::ip::address_v4& gateway);

}  // namespace velt::platform
