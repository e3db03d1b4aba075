// Linux backend of the direct sockets: SO_BINDTODEVICE on the interface whose
// subnet holds the gateway, and a blocking UDP exchange.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "velt/platform/direct_socket.hpp"

#include "unique_fd.hpp"

namespace velt::platform {
namespace {

// The name of the interface with an IPv4 subnet that holds `gateway`.
std::string gateway_interface(const asio::ip::address_v4& gateway) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  const std::uint32_t gw = gateway.to_uint();
  for (ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    if (mask != 0 && (addr & mask) == (gw & mask)) name = a->ifa_name;
  }
  ::freeifaddrs(list);
  return name;
}

using linux_backend::Fd;

// The SYN retransmission count of the system; the kernel's default when
// the setting cannot be read.
int syn_retries() {
  constexpr int kDefault = 6;
  Fd f(::open("/proc/sys/net/ipv4/tcp_syn_retries", O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return kDefault;
  char text[16] = {};
  const auto n = ::read(f.get(), text, sizeof text - 1);
  if (n <= 0) return kDefault;
  int value = 0;
  // Stops at the first character that is no digit, normally the newline: "6\n" gives 6. Text
  // without leading digits leaves 0, which falls back to the default below.
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value > 0 ? value : kDefault;
}

base::IoError last_error() { return base::IoError::from_os(errno); }

}  // namespace

std::chrono::seconds system_connect_limit() {
  // 1 + 2 + 4 + ... seconds: one initial timeout and one per retransmission.
  const int retries = std::min(syn_retries(), 20);
  // With 6 retries this is 2^7 - 1 = 127 seconds. The cap of 20 bounds the result at 2^21 - 1
  // seconds, whatever the setting says.
  return std::chrono::seconds((std::int64_t{1} << (retries + 1)) - 1);
}

bool can_tie_to_gateway_interface(const asio::ip::address_v4& gateway) { return !gateway_interface(gateway).empty(); }

// Untied means no interface matched and the socket was not touched; Refused means one matched but
// the system rejected the option.
InterfaceTie tie_to_gateway_interface(NativeSocket socket, const asio::ip::address_v4& gateway) {
  const std::string name = gateway_interface(gateway);
  if (name.empty()) return InterfaceTie::Untied;
  const bool bound =
      ::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0;
  return bound ? InterfaceTie::Tied : InterfaceTie::Refused;
}

// Sends one datagram and waits for one answer, blocking the calling thread. Nothing is sent again,
// so a lost request or reply ends in ETIMEDOUT and repeating is up to the caller.
base::Result<base::Bytes, base::IoError> udp_exchange_once(const asio::ip::address_v4& server, std::uint16_t port,
                                                           base::ByteSpan request, std::size_t capacity,
                                                           std::chrono::milliseconds limit,
                                                           const asio::ip::address_v4& gateway) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::err(last_error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return base::err(last_error());
  // The tie comes before connect, because connect picks the route and the source address and must
  // do so on the gateway's interface.
  if (!bind_to_gateway_interface(fd.get(), gateway)) return base::err(last_error());
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us. The limit must be above 0: a zero timeval means no time-out
  // to the kernel.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::err(last_error());
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(server.to_uint());
  // A connected UDP socket receives only datagrams from this server and port, so strays from
  // others are not taken for the reply.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return base::err(last_error());
  if (::send(fd.get(), request.data(), request.size(), 0) < 0) return base::err(last_error());
  // A datagram longer than `capacity` is cut to it and the rest is lost; an empty datagram is a
  // valid, empty reply.
  base::Bytes reply(capacity, 0);
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // The receive limit shows as EAGAIN; report it as a time-out.
    if (errno == EAGAIN) return base::err(base::IoError::from_os(ETIMEDOUT));
    return base::err(last_error());
  }
  reply.resize(static_cast<std::size_t>(got));
  return reply;
}

}  // namespace velt::platform
