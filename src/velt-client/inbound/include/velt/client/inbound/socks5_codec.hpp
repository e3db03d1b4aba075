#pragma once
// SOCKS5 wire pieces of the mixed inbound: replies, the address field of a
// request, and SOCKS UDP datagrams in both directions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/error_family.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/base/text.hpp"
#include "velt/net/target_addr.hpp"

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

enum class SocksCodecErrorKind : std::uint8_t {
  UnsupportedAtyp,  // an address type other than 1, 3 and 4 (refused with its own reply code)
  EmptyDomain,      // a name of length 0
  BadName,          // a name that is not UTF-8
  Read,             // the client's connection failed while the address was read
  DomainTooLong,    // a reply's source name over 255 bytes
};

// Why an address field could not be read or decoded, or a relayed datagram
// could not be encoded. Its display is the text the connection-end line
// shows.
class SocksCodecError : public base::ErrorFamily<SocksCodecError, SocksCodecErrorKind, base::IoError> {
 public:
  // The value a successful result holds in its unused error slot.
  SocksCodecError() : ErrorFamily(Kind::EmptyDomain) {}

  // "unsupported SOCKS5 ATYP 0x05"
  static SocksCodecError unsupported_atyp(std::uint8_t atyp) {
    return {Kind::UnsupportedAtyp, base::ErrorNumbers{atyp, 0, 0}};
  }
  // "invalid SOCKS5 domain length"
  static SocksCodecError empty_domain() { return SocksCodecError(Kind::EmptyDomain); }
  // The UTF-8 error's own text.
  static SocksCodecError bad_name(const base::Utf8Error& e) {
    return {Kind::BadName, base::ErrorNumbers{e.valid_up_to, e.error_len ? *e.error_len : 0, 0}};
  }
  static SocksCodecError read(base::IoError e) { return {Kind::Read, std::move(e)}; }
  // "domain too long for SOCKS5"
  static SocksCodecError domain_too_long() { return SocksCodecError(Kind::DomainTooLong); }

  // Where the name stops being UTF-8 (BadName).
  base::Utf8Error utf8_error() const;

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

// The length of the address field that follows ATYP, given the first byte
// after ATYP (the name length for ATYP 3). Nothing for an unsupported ATYP.
std::optional<std::size_t> socks_address_len(std::uint8_t atyp, std::uint8_t first);
// Decodes an address field (ATYP 3 without its length byte) of a request.
base::Result<net::TargetAddr, SocksCodecError> decode_socks_address(std::uint8_t atyp, base::ByteSpan field);

struct SocksUdpDatagram {
  net::TargetAddr target;
  std::uint16_t port = 0;
  base::ByteSpan payload;
};

// Client to relay. `Drop` covers short, fragmented and malformed datagrams;
// a name that is not UTF-8 is an error that ends the association.
struct SocksUdpDrop {};
using SocksUdpDecoded = std::variant<SocksUdpDatagram, SocksUdpDrop, SocksCodecError>;
SocksUdpDecoded decode_socks_udp_datagram(base::ByteSpan datagram);

// Relay to client: 00 00 00 ATYP address port payload. Fails with
// DomainTooLong for a name over 255 bytes.
base::Result<base::Bytes, SocksCodecError> encode_socks_udp_datagram(const net::TargetAddr& source, std::uint16_t port,
                                                                 base::ByteSpan payload);

}  // namespace velt::client
