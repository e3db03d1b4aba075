#pragma once
// The system's socket owner tables (which process owns a local TCP or UDP
// socket) and process names, behind one interface with a backend per platform.

#include <asio/ip/address.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velt/base/result.hpp"

namespace velt::platform {

enum class SocketProtocol : std::uint8_t { Tcp, Udp };
enum class AddressFamily : std::uint8_t { V4, V6 };

struct SocketOwnerRow {
  SocketProtocol protocol;
  asio::ip::address local_address;
  std::uint16_t local_port;
  std::uint32_t pid;
};

// One end of a socket: address and port.
struct SocketEnd {
  asio::ip::address address;
  std::uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};

struct OwnerTableError {
  enum class Kind : std::uint8_t { RetriesExhausted, System };
  Kind kind;
  int code = 0;  // the system's error code for Kind::System
};

class OwnerTables {
 public:
  virtual ~OwnerTables() = default;
  virtual base::Result<std::vector<SocketOwnerRow>, OwnerTableError> tcp_table(AddressFamily family) = 0;
  virtual base::Result<std::vector<SocketOwnerRow>, OwnerTableError> udp_table(AddressFamily family) = 0;
  // The image name the system reports for the process, or nothing when the
  // id is unknown.
  virtual std::optional<std::string> process_name(std::uint32_t pid) = 0;

  // The owner of the TCP socket, or failing that the UDP socket, bound to
  // the local address and port; nothing when neither exists. `remote` is the
  // address the socket talks to when the caller knows it: a backend that can
  // look a socket up by both ends uses it, so that sockets sharing one local
  // port each find their own owner. This one reads both whole tables and
  // matches the local address and port only.
  virtual base::Result<std::optional<std::uint32_t>, OwnerTableError> find_owner(
      const asio::ip::address& address, std::uint16_t port, const std::optional<SocketEnd>& remote) {
    (void)remote;
    const auto family = address.is_v4() ? AddressFamily::V4 : AddressFamily::V6;
    auto tcp = tcp_table(family);
    if (!tcp) return base::err(tcp.error());
    auto udp = udp_table(family);
    if (!udp) return base::err(udp.error());
    for (const auto* table : {&*tcp, &*udp}) {
      for (const auto& row : *table) {
        if (row.local_port == port && row.local_address == address) return std::optional<std::uint32_t>(row.pid);
      }
    }
    return no_owner();
  }

 protected:
  // The empty answer, made with its payload set: g++ 12 at -O2 otherwise
  // reports the unset payload as copied into the result.
  static std::optional<std::uint32_t> no_owner() {
    std::optional<std::uint32_t> none(0u);
    none.reset();
    return none;
  }
};

// The local address of an IPv6 table row: its bytes with the scope id the
// table gives beside them. A link-local address names its interface by that
// id, and the lookup compares it, so a row without it never matches one.
asio::ip::address owner_row_address_v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id);

// The tables of the running system.
std::shared_ptr<OwnerTables> system_owner_tables();

}  // namespace velt::platform
