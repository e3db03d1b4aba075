/*
 * Pins the SOCKS5 wire format byte by byte: replies to the client, address decoding, and the
 * header in front of each UDP payload. Decoding a datagram has three outcomes, a parsed datagram,
 * a drop or an error, and the tests fix which input leads to which. Encoding is checked by feeding
 * its result back into the decoder. The final test fixes the display and debug text of the codec
 * errors.
 */
#include "velt/client/inbound/socks5_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velt/net/ip_text.hpp"

namespace velt::client {
namespace {

using base::Bytes;
using net::TargetAddr;

// A failure reply carries version 5, the reply code, a zero byte, then address type 1 with an
// all-zero IPv4 address and port. A bound reply has code 0 and the real address, with the port
// high byte first: 40001 is 9c41. An IPv6 address switches the type to 4 and takes 16 bytes.
TEST(Socks5Replies, FixedAndBoundForms) {
  EXPECT_EQ(base::to_hex(socks5_reply(SocksRep::HostUnreachable)), "05040001000000000000");
  EXPECT_EQ(base::to_hex(socks5_reply(SocksRep::NotAllowed)), "05020001000000000000");
  EXPECT_EQ(base::to_hex(socks5_bound_reply({asio::ip::make_address("127.0.0.1"), 0})), "050000017f0000010000");
  EXPECT_EQ(base::to_hex(socks5_bound_reply({asio::ip::make_address("127.0.0.1"), 40001})), "050000017f0000019c41");
  EXPECT_EQ(base::to_hex(socks5_bound_reply({asio::ip::make_address("::1"), 1})),
            "0500000400000000000000000000000000000001" "0001");
}

TEST(Socks5Address, DecodesAndRejects) {
  // For a domain (type 3) the length comes from the second argument, here 7, and the result counts
  // the name alone. An unknown type has no length, hence nullopt.
  EXPECT_EQ(socks_address_len(0x03, 7), 7u);
  EXPECT_EQ(socks_address_len(0x05, 0), std::nullopt);
  auto atyp = decode_socks_address(0x05, {});
  ASSERT_FALSE(atyp.ok());
  EXPECT_EQ(atyp.error().kind(), SocksCodecError::Kind::UnsupportedAtyp);
  EXPECT_EQ(atyp.error().display(), "unsupported SOCKS5 ATYP 0x05");

  // The decoder is given the name without its length byte, so an empty span means a domain of
  // length zero, which is refused.
  auto empty = decode_socks_address(0x03, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "invalid SOCKS5 domain length");
  EXPECT_EQ(empty.error().kind(), SocksCodecError::Kind::EmptyDomain);
  // 'a' is valid and 0xff can never appear in UTF-8, so the error points at index 1 and covers one
  // byte.
  const Bytes bad_name = {'a', 0xff};
  auto bad = decode_socks_address(0x03, bad_name);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), SocksCodecError::Kind::BadName);
  EXPECT_EQ(bad.error().display(), "invalid utf-8 sequence of 1 bytes from index 1");
  const Bytes v4 = {10, 0, 0, 1};
  EXPECT_EQ(decode_socks_address(0x01, v4).value(), net::TargetAddr::ipv4({10, 0, 0, 1}));
}

// The header is two reserved bytes, FRAG, ATYP, address and port. Fragments, unknown types,
// cut-off headers and empty names are drops, whereas a complete header whose name is not UTF-8 is
// an error.
TEST(SocksUdpDatagram, DecodeTable) {
  struct Case {
    const char* hex;
    const char* want;  // "drop", "error", or "ok"
  } cases[] = {
      {"000000", "drop"},                               // shorter than 4
      {"0000010100000000" "0035", "drop"},              // FRAG 1
      {"00000005" "00", "drop"},                        // ATYP 5
      {"00000001" "0a0000", "drop"},                    // short address
      {"00000001" "0a000001" "00", "drop"},             // short port
      {"00000003" "00" "0035", "drop"},                 // empty name
      {"00000003" "02ff61" "0035", "error"},            // name not UTF-8
      {"00000001" "0a000001" "0035" "6869", "ok"},
  };
  for (const auto& c : cases) {
    // The result of from_hex is dereferenced unchecked, so each row must hold valid hex with an
    // even number of digits.
    auto bytes = *base::from_hex(c.hex);
    auto out = decode_socks_udp_datagram(bytes);
    // The variant is reduced to one word so that rows can be compared as text; whatever is neither
    // a drop nor an error counts as "ok".
    std::string kind = std::holds_alternative<SocksUdpDrop>(out) ? "drop"
                       : std::holds_alternative<SocksCodecError>(out) ? "error" : "ok";
    EXPECT_EQ(kind, c.want) << c.hex;
  }
  // Type 03 is followed by length 09, the nine bytes of "a.example", port 01bb (1 * 256 + 187 =
  // 443), and everything after that is payload.
  auto bytes = *base::from_hex("0000000309612e6578616d706c6501bb" "70617966");
  auto out = decode_socks_udp_datagram(bytes);
  ASSERT_TRUE(std::holds_alternative<SocksUdpDatagram>(out));
  const auto& d = std::get<SocksUdpDatagram>(out);
  EXPECT_EQ(d.target, net::TargetAddr::from_domain("a.example"));
  EXPECT_EQ(d.port, 443);
  EXPECT_EQ(base::as_text(d.payload), "payf");
}

// One source of each address type goes through the encoder and back, so both directions must agree
// on type byte, address length and port order.
TEST(SocksUdpDatagram, EncodeRepliesRoundTrip) {
  const Bytes payload = {1, 2, 3};
  for (const auto& source : {net::TargetAddr::ipv4({192, 0, 2, 1}), net::TargetAddr::from_domain("dns.test"),
                             net::TargetAddr::ipv6(*net::parse_ipv6("2001:db8::2"))}) {
    auto encoded = encode_socks_udp_datagram(source, 53, payload);
    ASSERT_TRUE(encoded.ok());
    auto decoded = decode_socks_udp_datagram(*encoded);
    ASSERT_TRUE(std::holds_alternative<SocksUdpDatagram>(decoded));
    EXPECT_EQ(std::get<SocksUdpDatagram>(decoded).target, source);
    EXPECT_EQ(std::get<SocksUdpDatagram>(decoded).port, 53);
  }
  // The name length is sent in a single byte, so 255 is the limit and 256 is the first length the
  // encoder must refuse.
  auto too_long = encode_socks_udp_datagram(net::TargetAddr::from_domain(std::string(256, 'a')), 1, payload);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), SocksCodecError::Kind::DomainTooLong);
  EXPECT_EQ(too_long.error().display(), "domain too long for SOCKS5");
}

// Each failure keeps the text the connection-end line has always shown, and
// its cause for the debug form.
TEST(SocksCodecError, EachFailureKeepsItsText) {
  using K = SocksCodecError::Kind;
  const base::IoError eof = base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "early eof");
  struct Case {
    SocksCodecError error;
    K kind;
    std::string display;
    std::string debug;
  };
  // The display text shows the address type in hex and the debug text in decimal, as with 0xfe and
  // 254. A UTF-8 error without a length means the name ended in the middle of a character: the
  // display text then says "incomplete", and the debug text prints the missing length as 0.
  const std::vector<Case> cases = {
      {SocksCodecError::unsupported_atyp(0x05), K::UnsupportedAtyp, "unsupported SOCKS5 ATYP 0x05",
       "UnsupportedAtyp { atyp: 5 }"},
      {SocksCodecError::unsupported_atyp(0xfe), K::UnsupportedAtyp, "unsupported SOCKS5 ATYP 0xfe",
       "UnsupportedAtyp { atyp: 254 }"},
      {SocksCodecError::empty_domain(), K::EmptyDomain, "invalid SOCKS5 domain length", "EmptyDomain"},
      {SocksCodecError::bad_name(base::Utf8Error{3, 1}), K::BadName, "invalid utf-8 sequence of 1 bytes from index 3",
       "BadName { valid_up_to: 3, error_len: 1 }"},
      {SocksCodecError::bad_name(base::Utf8Error{2, std::nullopt}), K::BadName,
       "incomplete utf-8 byte sequence from index 2", "BadName { valid_up_to: 2, error_len: 0 }"},
      {SocksCodecError::read(eof), K::Read, "early eof", "Read(" + eof.debug() + ")"},
      {SocksCodecError::domain_too_long(), K::DomainTooLong, "domain too long for SOCKS5", "DomainTooLong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // This has to be an ASSERT, since the next line reads through the pointer and a null would crash
  // the test run. Kinds without a cause, such as EmptyDomain, return null.
  ASSERT_NE(SocksCodecError::read(eof).payload<base::IoError>(), nullptr);
  EXPECT_EQ(SocksCodecError::read(eof).payload<base::IoError>()->kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(SocksCodecError::empty_domain().payload<base::IoError>(), nullptr);
}

}  // namespace
}  // namespace velt::client
