// Linux backend of the link settings: the interface flags and MTU through
// the interface ioctls, the addresses from getifaddrs, and an address the
// interface did not have removed with iproute2, as the route plan adds it.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "velt/platform/command_runner.hpp"
#include "velt/platform/link_settings.hpp"

#include "unique_fd.hpp"

namespace velt::platform {
namespace {

using linux_backend::Fd;

// Clears the whole request first, so the copied name stays null-terminated. IFNAMSIZ counts the
// terminator, so with its value of 16 the longest name accepted has 15 characters.
bool fill_name(std::string_view name, ifreq& ifr) {
  std::memset(&ifr, 0, sizeof ifr);
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return true;
}

// The socket only serves as a handle for the ioctls; nothing is sent on it.
Fd control_socket() { return Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// The interface's own IPv4 addresses, also those with a label of their own
// ("velt0:1").
std::vector<LinkAddress> ipv4_addresses(std::string_view name) {
  std::vector<LinkAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    const std::string_view label(a->ifa_name);
    // For "velt0" this takes "velt0" and "velt0:1" but not "velt01", which is another interface.
    if (label != name && !(label.size() > name.size() && label.starts_with(name) && label[name.size()] == ':')) {
      continue;
    }
    sockaddr_in addr{};
    std::memcpy(&addr, a->ifa_addr, sizeof addr);
    std::uint8_t prefix = 32;
    if (a->ifa_netmask != nullptr) {
      sockaddr_in mask{};
      std::memcpy(&mask, a->ifa_netmask, sizeof mask);
      prefix = static_cast<std::uint8_t>(std::popcount(mask.sin_addr.s_addr));
    }
    found.push_back({asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), prefix});
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<LinkSettings> read_link_settings(std::string_view name) {
  ifreq ifr{};
  if (!fill_name(name, ifr)) return std::nullopt;
  Fd sock = control_socket();
  if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return std::nullopt;
  LinkSettings settings;
  // Taken out before the next ioctl, because flags and MTU share a union in ifreq and the MTU
  // would overwrite them.
  settings.up = (ifr.ifr_flags & IFF_UP) != 0;
  if (::ioctl(sock.get(), SIOCGIFMTU, &ifr) < 0) return std::nullopt;
  settings.mtu = static_cast<std::uint32_t>(ifr.ifr_mtu);
  settings.ipv4 = ipv4_addresses(name);
  return settings;
}

// The unnamed second parameter plays no part on Linux, where the name identifies the interface.
bool set_link_mtu(std::string_view name, std::uint32_t, std::uint16_t mtu) {
  ifreq ifr{};
  if (!fill_name(name, ifr)) return false;
  Fd sock = control_socket();
  ifr.ifr_mtu = mtu;
  return sock.valid() && ::ioctl(sock.get(), SIOCSIFMTU, &ifr) == 0;
}

// Compares the present state with `found` and undoes just some differences: extra addresses, a
// changed MTU and a raised link. Addresses that were lost are not added again, and a link that was
// up is not raised if it is down now. A failed address removal or MTU change does not stop the
// steps after it.
void restore_link_settings(std::string_view name, const LinkSettings& found) {
  const auto now = read_link_settings(name);
  if (!now) return;
  for (const auto& added : now->ipv4) {
    if (std::find(found.ipv4.begin(), found.ipv4.end(), added) != found.ipv4.end()) continue;
    (void)system_command_runner().run(
        Command{"ip", {"-4", "addr", "del", added.address.to_string() + "/" + std::to_string(added.prefix_len), "dev",
                       std::string(name)}},
        OutputMode::Discard);
  }
  Fd sock = control_socket();
  if (!sock.valid()) return;
  ifreq ifr{};
  if (now->mtu != found.mtu && fill_name(name, ifr)) {
    ifr.ifr_mtu = static_cast<int>(found.mtu);
    (void)::ioctl(sock.get(), SIOCSIFMTU, &ifr);
  }
  // The flags are read afresh, so that clearing IFF_UP leaves the other flags as they are now.
  if (!found.up && fill_name(name, ifr) && ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) == 0 &&
      (ifr.ifr_flags & IFF_UP) != 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    (void)::ioctl(sock.get(), SIOCSIFFLAGS, &ifr);
  }
}

}  // namespace velt::platform
