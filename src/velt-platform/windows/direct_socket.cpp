// Windows backend of the direct sockets: the host route alone steers them, so
// no interface binding is made; the UDP exchange uses Winsock.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "velt/platform/direct_socket.hpp"
#include "velt/platform/udp_socket.hpp"

namespace velt::platform {
namespace {

// Winsock keeps the last error per thread, so this has to run right after the failing call; in the
// returns below it is evaluated before the Socket destructor calls closesocket.
base::IoError last_error() { return base::IoError::from_os(::WSAGetLastError()); }

// Owns one SOCKET and closes it on every return path; copying is deleted so that the handle is
// closed once.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

std::chrono::seconds system_connect_limit() { return std::chrono::seconds(21); }

bool can_tie_to_gateway_interface(const asio::ip::address_v4&) { return false; }

InterfaceTie tie_to_gateway_interface(NativeSocket, const asio::ip::address_v4&) { return InterfaceTie::Untied; }

base::Result<base::Bytes, base::IoError> udp_exchange_once(const asio::ip::address_v4& server, std::uint16_t port,
                                                           base::ByteSpan request, std::size_t capacity,
                                                           std::chrono::milliseconds limit,
                                                           const asio::ip::address_v4&) {
  Socket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) return base::err(last_error());
  if (const auto ec = ignore_udp_unreachable_reports(s.get())) return base::err(base::IoError::from_os(ec.value()));
  // The zero address and port 0 let the system choose the local end.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return base::err(last_error());
  // Winsock takes these time-outs as a DWORD of milliseconds, and 0 means no time-out. Each one
  // covers its own call, so send and recv together may take up to twice `limit`.
  const DWORD ms = static_cast<DWORD>(limit.count());
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return base::err(last_error());
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = ::htons(port);
  to.sin_addr.s_addr = ::htonl(server.to_uint());
  // On a UDP socket this sends nothing; it fixes the peer, so recv takes datagrams from this
  // server and port only.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return base::err(last_error());
  if (::send(s.get(), reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()), 0) ==
      SOCKET_ERROR) {
    return base::err(last_error());
  }
  base::Bytes reply(capacity, 0);
  // A time-out ends in SOCKET_ERROR, and so does a datagram longer than `capacity`; an empty
  // datagram gives 0 and so a successful, empty reply.
  const int got = ::recv(s.get(), reinterpret_cast<char*>(reply.data()), static_cast<int>(reply.size()), 0);
  if (got == SOCKET_ERROR) return base::err(last_error());
  reply.resize(static_cast<std::size_t>(got));
  return reply;
}

}  // namespace velt::platform
