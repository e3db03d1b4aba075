/*
 * Translates between SOCKS5 wire bytes and the client's address, reply and datagram types, with no
 * socket I/O of its own. The TCP handshake and the UDP relay both decode through
 * decode_socks_address, so the two paths share one set of address rules. Replies are built whole
 * in memory for the caller to write. Failures are SocksCodecError values whose numeric details are
 * looked up by name in the table below, while unusable UDP datagrams become a separate drop result
 * that callers can skip without ending the association.
 */
#include "velt/client/inbound/socks5_codec.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"
#include "velt/base/text.hpp"

namespace velt::client {

namespace {

// An incomplete sequence reads as error_len 0.
constexpr base::ErrorVariant kSocksCodecErrorVariants[] = {
    {"UnsupportedAtyp", {"atyp"}},
    {"EmptyDomain"},
    {"BadName", {"valid_up_to", "error_len"}},
    {"Read"},
    {"DomainTooLong"},
};
// Maps a kind and a field name to the position of the stored number, so the readers below depend
// on the names in the table and not on their order.
constexpr base::FieldTable<SocksCodecError::Kind> kSocksCodecFields{kSocksCodecErrorVariants};

}  // namespace

std::array<std::uint8_t, 10> socks5_reply(SocksRep rep) {
  return {kSocksVersion, static_cast<std::uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

// The address family of the endpoint sets the length: 10 bytes for IPv4, 22 for IPv6.
base::Bytes socks5_bound_reply(const asio::ip::udp::endpoint& bound) {
  base::ByteWriter w;
  w.write_u8(kSocksVersion);
  w.write_u8(static_cast<std::uint8_t>(SocksRep::Succeeded));
  w.write_u8(0x00);
  if (bound.address().is_v4()) {
    w.write_u8(0x01);
    auto b = bound.address().to_v4().to_bytes();
    w.write_bytes(b);
  } else {
    w.write_u8(0x04);
    auto b = bound.address().to_v6().to_bytes();
    w.write_bytes(b);
  }
  w.write_u16_be(bound.port());
  return w.take();
}

// Rebuilds the validator's error from the two stored numbers. For "ab" followed by a lone 0xC3
// they are 2 and 0, and the 0 turns back into an absent length.
base::Utf8Error SocksCodecError::utf8_error() const {
  const std::uint64_t len = number(kSocksCodecFields.number(Kind::BadName, "error_len"));
  return base::Utf8Error{static_cast<std::size_t>(number(kSocksCodecFields.number(Kind::BadName, "valid_up_to"))),
                         len == 0 ? std::nullopt : std::optional<std::size_t>(len)};
}

std::string SocksCodecError::display() const {
  switch (kind()) {
    case Kind::UnsupportedAtyp:
      return fmt::format("unsupported SOCKS5 ATYP 0x{:02x}",
                         number(kSocksCodecFields.number(Kind::UnsupportedAtyp, "atyp")));
    case Kind::EmptyDomain: return "invalid SOCKS5 domain length";
    case Kind::BadName: return utf8_error().display();
    case Kind::Read: return payload<base::IoError>()->display();
    case Kind::DomainTooLong: return "domain too long for SOCKS5";
  }
  return {};
}

std::span<const base::ErrorVariant> SocksCodecError::variants() { return kSocksCodecErrorVariants; }

// For a domain, first is the length byte itself and is not counted in the result; for the two IP
// types it is ignored. A domain length of 0 is returned as 0, not as nullopt.
std::optional<std::size_t> socks_address_len(std::uint8_t atyp, std::uint8_t first) {
  switch (atyp) {
    case 0x01: return 4;
    case 0x03: return first;
    case 0x04: return 16;
    default: return std::nullopt;
  }
}

// The caller must pass a field of at least 4 or 16 bytes for the IP types, since copy_n does not
// check the span. A domain is the whole field, without its length byte.
base::Result<net::TargetAddr, SocksCodecError> decode_socks_address(std::uint8_t atyp, base::ByteSpan field) {
  switch (atyp) {
    case 0x01: {
      std::array<std::uint8_t, 4> a{};
      std::copy_n(field.begin(), 4, a.begin());
      return net::TargetAddr::ipv4(a);
    }
    case 0x03: {
      if (field.empty()) return base::err(SocksCodecError::empty_domain());
      auto text = base::as_text(field);
      if (auto bad = base::validate_utf8(text)) return base::err(SocksCodecError::bad_name(*bad));
      return net::TargetAddr::from_domain(std::string(text));
    }
    case 0x04: {
      std::array<std::uint8_t, 16> a{};
      std::copy_n(field.begin(), 16, a.begin());
      return net::TargetAddr::ipv6(a);
    }
    default: return base::err(SocksCodecError::unsupported_atyp(atyp));
  }
}

// Example: 00 00 00 03 01 61 00 35 FF gives the domain "a", port 0x0035 = 53 and the one payload
// byte FF.
SocksUdpDecoded decode_socks_udp_datagram(base::ByteSpan datagram) {
  base::ByteReader r(datagram);
  if (r.remaining() < 4) return SocksUdpDrop{};
  r.skip(2);  // RSV
  std::uint8_t frag = *r.read_u8();
  std::uint8_t atyp = *r.read_u8();
  if (frag != 0) return SocksUdpDrop{};  // fragments are not reassembled
  std::size_t len = 0;
  switch (atyp) {
    case 0x01: len = 4; break;
    case 0x04: len = 16; break;
    case 0x03: {
      auto n = r.read_u8();
      if (!n || *n == 0) return SocksUdpDrop{};
      len = *n;
      break;
    }
    default: return SocksUdpDrop{};
  }
  // A truncated field or port drops the datagram, but an empty payload is accepted: an IPv4
  // datagram of exactly 10 bytes decodes.
  auto field = r.read_bytes(len);
  auto port = field ? r.read_u16_be() : std::nullopt;
  if (!field || !port) return SocksUdpDrop{};
  auto target = decode_socks_address(atyp, *field);
  // The type and the non-zero length were checked above, so what can still fail here is a domain
  // that is not valid UTF-8. It is returned as an error, not as a drop.
  if (!target) return std::move(target).error();
  return SocksUdpDatagram{std::move(*target), *port, r.rest()};
}

base::Result<base::Bytes, SocksCodecError> encode_socks_udp_datagram(const net::TargetAddr& source, std::uint16_t port,
                                                                 base::ByteSpan payload) {
  base::ByteWriter w;
  // Two reserved bytes and a fragment number of 0, which marks a complete datagram.
  w.write_zeros(3);
  if (source.kind == net::TargetAddr::Kind::Ipv4) {
    w.write_u8(0x01);
    w.write_bytes(base::ByteSpan(source.octets.data(), 4));
  } else if (source.kind == net::TargetAddr::Kind::Ipv6) {
    w.write_u8(0x04);
    w.write_bytes(source.octets);
  } else {
    const std::string& name = source.domain;
    // The length travels in one byte, so 255 fits and 256 would wrap to 0 in the cast below.
    if (name.size() > 255) return base::err(SocksCodecError::domain_too_long());
    w.write_u8(0x03);
    w.write_u8(static_cast<std::uint8_t>(name.size()));
    w.write_text(name);
  }
  w.write_u16_be(port);
  w.write_bytes(payload);
  return w.take();
}

}  // namespace velt::client
