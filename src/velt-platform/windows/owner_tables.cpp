// Windows backend of the owner tables: IP Helper's extended TCP and UDP
// tables with owning process ids, and image names from the process list.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velt/platform/owner_tables.hpp"

namespace velt::platform {
namespace {

constexpr int kMaxRequeries = 100;

// Calls `query(buffer, &size)` until the buffer is large enough.
template <typename Query>
base::Result<std::vector<unsigned char>, OwnerTableError> read_table(Query query) {
  // With no buffer and size 0 the first query only reports the size needed. The table can grow
  // before the next call, so one retry may not be enough and the loop goes on with each newly
  // reported size.
  DWORD size = 0;
  DWORD rc = query(nullptr, &size);
  std::vector<unsigned char> buffer;
  int requeries = 0;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    // The first query is not counted: `requeries` runs from 0 to 99 for the 100 permitted repeats,
    // and if the last of them still finds the buffer too small, the check sees 100 and gives up.
    if (requeries++ == kMaxRequeries) {
      return base::err(OwnerTableError{OwnerTableError::Kind::RetriesExhausted, 0});
    }
    buffer.assign(size, 0);
    rc = query(buffer.data(), &size);
  }
  if (rc != NO_ERROR) return base::err(OwnerTableError{OwnerTableError::Kind::System, static_cast<int>(rc)});
  // The buffer is still empty if the very first query succeeded, so callers check for that before
  // reading a table header from it. It may also be longer than the rows in use; the entry count
  // decides.
  return buffer;
}

// The DWORD holds the address in network order, so its bytes are taken as they lie in memory,
// without swapping: 127, 0, 0, 1 in memory gives 127.0.0.1.
asio::ip::address v4_from(DWORD addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
}

// The row's address with its scope id (link-local rows carry their interface).
asio::ip::address v6_from(const UCHAR (&addr)[16], DWORD scope_id) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = addr[i];
  return owner_row_address_v6(b, scope_id);
}

// UTF-16 to UTF-8; ill-formed sequences become U+FFFD.
std::string utf8_from_wide(std::wstring_view image) {
  // The first call only measures. An explicit length is passed, so no terminator is counted, and
  // an empty name gives 0 bytes and an empty string.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, image.data(), static_cast<int>(image.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, image.data(), static_cast<int>(image.size()), out.data(), bytes, nullptr, nullptr);
  }
  return out;
}

// Only the low 16 bits hold the port, in network order, and the cast drops the rest. Port 80
// arrives as 0x5000 on a little-endian machine and ntohs turns it into 0x0050.
std::uint16_t port_from(DWORD network_order) { return ntohs(static_cast<u_short>(network_order)); }

class IpHelperOwnerTables final : public OwnerTables {
 public:
  // Lists TCP sockets in every state, listeners and connections alike, unsorted; only the local
  // end and the process id are kept. A local port can therefore appear in several rows.
  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> tcp_table(AddressFamily family) override {
    ULONG af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
    auto raw = read_table([af](void* buf, DWORD* size) {
      return GetExtendedTcpTable(buf, size, FALSE, af, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    if (!raw) return base::err(raw.error());
    std::vector<SocketOwnerRow> rows;
    if (raw->empty()) return rows;
    if (family == AddressFamily::V4) {
      // The cast has to agree with the `af` given to the query: the IPv4 and IPv6 tables have
      // different row layouts.
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw->data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        rows.push_back({SocketProtocol::Tcp, v4_from(r.dwLocalAddr), port_from(r.dwLocalPort), r.dwOwningPid});
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw->data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        rows.push_back({SocketProtocol::Tcp, v6_from(r.ucLocalAddr, r.dwLocalScopeId), port_from(r.dwLocalPort), r.dwOwningPid});
      }
    }
    return rows;
  }

  // Works as tcp_table does, with UDP's own table class and row types.
  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> udp_table(AddressFamily family) override {
    ULONG af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
    auto raw = read_table([af](void* buf, DWORD* size) {
      return GetExtendedUdpTable(buf, size, FALSE, af, UDP_TABLE_OWNER_PID, 0);
    });
    if (!raw) return base::err(raw.error());
    std::vector<SocketOwnerRow> rows;
    if (raw->empty()) return rows;
    if (family == AddressFamily::V4) {
      const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(raw->data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        rows.push_back({SocketProtocol::Udp, v4_from(r.dwLocalAddr), port_from(r.dwLocalPort), r.dwOwningPid});
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(raw->data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        rows.push_back({SocketProtocol::Udp, v6_from(r.ucLocalAddr, r.dwLocalScopeId), port_from(r.dwLocalPort), r.dwOwningPid});
      }
    }
    return rows;
  }

  // The image name from a snapshot of the process list, which names every
  // process, protected ones included (opening a protected process fails).
  std::optional<std::string> process_name(std::uint32_t pid) override {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    std::optional<std::string> name;
    // Walks the snapshot until the id matches; a process that is not in it, such as one that has
    // already exited, leaves `name` empty.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID != pid) continue;
      // szExeFile is the file name without its directory, ended by a null character.
      name = utf8_from_wide(std::wstring_view(entry.szExeFile));
      break;
    }
    CloseHandle(snapshot);
    return name;
  }
};

}  // namespace

std::shared_ptr<OwnerTables> system_owner_tables() { return std::make_shared<IpHelperOwnerTables>(); }

}  // namespace velt::platform
