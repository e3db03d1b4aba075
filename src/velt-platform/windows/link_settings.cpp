// Windows backend of the link settings: the adapter's MTU is set on its IP
// interfaces (IP Helper); the adapter's other settings belong to it, so
// nothing is read or put back.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "velt/platform/link_settings.hpp"

namespace velt::platform {
namespace {

// The MTU of one address family's interface; false when the system refused
// or the interface has no such family.
bool set_family_mtu(ADDRESS_FAMILY family, std::uint32_t index, std::uint16_t mtu) {
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceIndex = index;
  if (::GetIpInterfaceEntry(&row) != NO_ERROR) return false;
  row.NlMtu = mtu;
  // The entry as read carries a site prefix length that the set refuses.
  if (family == AF_INET) row.SitePrefixLength = 0;
  return ::SetIpInterfaceEntry(&row) == NO_ERROR;
}

}  // namespace

std::optional<LinkSettings> read_link_settings(std::string_view) { return std::nullopt; }

bool set_link_mtu(std::string_view, std::uint32_t index, std::uint16_t mtu) {
  if (index == 0) return false;
  const bool v4 = set_family_mtu(AF_INET, index, mtu);
  (void)set_family_mtu(AF_INET6, index, mtu);
  return v4;
}

void restore_link_settings(std::string_view, const LinkSettings&) {}

}  // namespace velt::platform
