#pragma once
// SOCKS5 wire pieces of the mixed inbound: replies, the address field of a
// request, and SOCKS UDP datagrams in both directions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client {

inline constexpr std::uint8_t kSocksVersion = 0x05;
inline constexpr std::uint8_t kSocksMethodNoAuth = 0x00;
inline constexpr std::uint8_t kSocksNoAcceptableMethod = 0xff;
inline constexpr std::uint8_t kSocksCmdConnect = 0x01;
inline constexpr std::uint8_t kSocksCmdUdpAssociate = 0x03;

enum class SocksRep : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  HostUnreachable = 0x04,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// 05 REP 00 01 00 00 00 00 00 00
std::array<std::uint8_t, 10> socks5_reply(SocksRep rep);
// 05 00 00 ATYP address port, for an accepted request.
base::Bytes socks5_bound_reply(const asio::ip::udp::endpoint& bound);

// Error of reading a request's address. The display text is `inner`.
struct SocksReadAddrError {
  bool is_unsupported_atyp = false;
  std::string inner;
  std::string display() const { return inner; }
  std::string debug() const;
};

// The length of the address field that follows ATYP, given the first byte
// after ATYP (the name length for ATYP 3). Nothing for an unsupported ATYP.
std::optional<std::size_t> socks_address_len(std::uint8_t atyp, std::uint8_t first);
SocksReadAddrError unsupported_atyp_error(std::uint8_t atyp);
// Decodes an address field (ATYP 3 without its length byte) of a request.
base::Result<veil::TargetAddr, SocksReadAddrError> decode_socks_address(std::uint8_t atyp, base::ByteSpan field);

struct SocksUdpDatagram {
  veil::TargetAddr target;
  std::uint16_t port = 0;
  base::ByteSpan payload;
};

// Client to relay. `Drop` covers short, fragmented and malformed datagrams;
// a name that is not UTF-8 is an error that ends the association.
struct SocksUdpDrop {};
using SocksUdpDecoded = std::variant<SocksUdpDatagram, SocksUdpDrop, std::string>;
SocksUdpDecoded decode_socks_udp_datagram(base::ByteSpan datagram);

// Relay to client: 00 00 00 ATYP address port payload. Fails with
// "domain too long for SOCKS5" for a name over 255 bytes.
base::Result<base::Bytes, std::string> encode_socks_udp_datagram(const veil::TargetAddr& source, std::uint16_t port,
                                                                 base::ByteSpan payload);

}  // namespace velt::client
