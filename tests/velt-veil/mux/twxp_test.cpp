/*
 * Pins down the TWXP wire format by comparing encoded and decoded requests, datagrams and control
 * frames with fixed hex strings. Table tests pair inputs with their bytes or exact error,
 * including sizes on either side of a limit; the property test sends random values through encode
 * and decode and expects them back unchanged, and the last test feeds noise to the decoders.
 * tcp_to and random_target build inputs for them. The tables also fix which error wins when input
 * is wrong in more than one way, so reordering the checks in a decoder can break them.
 */
#include "velt/veil/twxp.hpp"

#include <gtest/gtest.h>

#include <random>
#include "test_bytes.hpp"

namespace velt::veil {
namespace {

using base::Bytes;
using K = TwxpError::Kind;

using velt::testing::hex;
std::string hexs(const Bytes& b) { return base::to_hex(b); }

// Flags and initial data keep their defaults, which encode as a zero flags byte with nothing after
// it.
TwxpRequest tcp_to(net::TargetAddr t, std::uint16_t port) {
  TwxpRequest r;
  r.command = kTwxpCmdTcpConnect;
  r.target = std::move(t);
  r.port = port;
  return r;
}

TEST(Twxp, ErrorTexts) {
  struct Case {
    TwxpError e;
    const char* display;
    const char* debug;
  };
  // Where a single byte is reported, display() prints it as two hex digits and debug() in decimal,
  // so 0xab appears as 171; the version and the sizes are decimal in both.
  const Case cases[] = {
      {TwxpError(K::Empty), "empty TWXP payload", "Empty"},
      {TwxpError(K::Truncated), "truncated TWXP payload", "Truncated"},
      {TwxpError(K::UnsupportedVersion, 5), "unsupported TWXP version 5", "UnsupportedVersion(5)"},
      {TwxpError(K::UnknownCommand, 0x0a), "unknown TWXP command 0x0a", "UnknownCommand(10)"},
      {TwxpError(K::UnknownAddressType, 2), "unknown TWXP address type 0x02", "UnknownAddressType(2)"},
      {TwxpError(K::UnknownControlOp, 0xab), "unknown TWXP control op 0xab", "UnknownControlOp(171)"},
      {TwxpError(K::InvalidDomainLength), "invalid TWXP domain length", "InvalidDomainLength"},
      {TwxpError(K::InvalidDomain), "invalid TWXP domain", "InvalidDomain"},
      {TwxpError(K::InvalidSessionEnvelope), "invalid canonical VELT session envelope",
       "InvalidSessionEnvelope"},
      {TwxpError(K::ReservedFlags, 4), "reserved TWXP flags set: 0x04", "ReservedFlags(4)"},
      {TwxpError(K::InitialDataTooLarge, 61441), "TWXP initial_data too large: 61441",
       "InitialDataTooLarge(61441)"},
      {TwxpError(K::DatagramPayloadTooLarge, 65508), "TWXP datagram payload too large: 65508",
       "DatagramPayloadTooLarge(65508)"},
      {TwxpError(K::ControlFrameTooLarge, 4097), "TWXP control frame too large: 4097",
       "ControlFrameTooLarge(4097)"},
      {TwxpError(K::TrailingBytes), "unexpected trailing TWXP bytes", "TrailingBytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(Twxp, RequestEncodeTable) {
  // Encoded, the name takes a length byte of 09 and nine characters, and port 443 becomes 01bb,
  // high byte first.
  const TwxpRequest example = tcp_to(net::TargetAddr::from_domain("example.c"), 443);
  TwxpRequest flags2 = tcp_to(net::TargetAddr::ipv4({1, 2, 3, 4}), 80);
  flags2.flags = 0x02;
  // Flag 0x01 says that initial data follows. This copy and the next set the flag and the data
  // apart from each other, which with_initial_data would not do.
  TwxpRequest flag_without_data = flags2;
  flag_without_data.flags = 0x01;
  TwxpRequest data_without_flag = flags2;
  data_without_flag.initial_data = hex("aabb");
  TwxpRequest udp;
  udp.command = kTwxpCmdUdpAssociate;
  udp.target = net::TargetAddr::ipv4({0, 0, 0, 0});
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  TwxpRequest reserved = example;
  reserved.flags = 0x04;
  // The session envelope has a single valid form, with a zero address, port 0 and no data; each of
  // the three variants breaks one of these.
  TwxpRequest envelope_port = TwxpRequest::session_envelope();
  envelope_port.port = 1;
  TwxpRequest envelope_addr = TwxpRequest::session_envelope();
  envelope_addr.target = net::TargetAddr::ipv4({127, 0, 0, 1});
  TwxpRequest envelope_data = TwxpRequest::session_envelope();
  // The data flag is left clear here, yet the envelope is refused, whereas an ordinary connect
  // request with unflagged data is encoded without that data.
  envelope_data.initial_data = hex("00");
  struct Case {
    const char* name;
    TwxpRequest req;
    // A lone * means that the bytes are not compared, and only the round trip is checked.
    std::string wire;
    std::optional<TwxpError> error;
  };
  const std::string name_hex = base::to_hex(base::as_bytes("example.c"));
  // The wire order is version, command, address type, address, port, flags, then data up to the
  // end with no length of its own. In the second row 01bb is followed by flags 01 and the data
  // 010203.
  const Case cases[] = {
      {"domain", example, "000103" "09" + name_hex + "01bb00", {}},
      {"with data", TwxpRequest::with_initial_data(example, hex("010203")),
       "000103" "09" + name_hex + "01bb01010203", {}},
      {"data removed", TwxpRequest::with_initial_data(TwxpRequest::with_initial_data(example, hex("01")), {}),
       "000103" "09" + name_hex + "01bb00", {}},
      {"flag 2 kept", flags2, "00010101020304005002", {}},
      {"flag without data", flag_without_data, "00010101020304005001", {}},
      {"data without flag", data_without_flag, "00010101020304005002", {}},
      {"udp", udp, "00020100000000000000", {}},
      {"ipv6", tcp_to(net::TargetAddr::ipv6(v6), 53), "000104" "00000000000000000000000000000001" "003500", {}},
      {"envelope", TwxpRequest::session_envelope(), "00800100000000000000", {}},
      {"reserved flags", reserved, "", TwxpError(K::ReservedFlags, 4)},
      {"envelope port", envelope_port, "", TwxpError(K::InvalidSessionEnvelope)},
      {"envelope addr", envelope_addr, "", TwxpError(K::InvalidSessionEnvelope)},
      {"envelope data", envelope_data, "", TwxpError(K::InvalidSessionEnvelope)},
      {"empty domain", tcp_to(net::TargetAddr::from_domain(""), 1), "", TwxpError(K::InvalidDomainLength)},
      {"long domain", tcp_to(net::TargetAddr::from_domain(std::string(256, 'a')), 1), "",
       TwxpError(K::InvalidDomainLength)},
      {"non-ascii", tcp_to(net::TargetAddr::from_domain("caf\xc3\xa9"), 1), "", TwxpError(K::InvalidDomain)},
      {"data max", TwxpRequest::with_initial_data(tcp_to(net::TargetAddr::ipv4({1, 1, 1, 1}), 1), Bytes(61440, 7)),
       "*", {}},
      {"data over", TwxpRequest::with_initial_data(tcp_to(net::TargetAddr::ipv4({1, 1, 1, 1}), 1), Bytes(61441, 7)),
       "", TwxpError(K::InitialDataTooLarge, 61441)},
  };
  for (const auto& c : cases) {
    auto r = encode_twxp_request(c.req);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    if (c.wire != "*") {
      EXPECT_EQ(hexs(*r), c.wire) << c.name;
    }
    // What we send, the server side reads back (the data-without-flag case
    // loses its unsent data, the flag-without-data case keeps the flag).
    auto back = decode_twxp_request(*r);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().display();
    TwxpRequest expect = c.req;
    if (!(expect.flags & kTwxpFlagInitialData)) expect.initial_data.clear();
    EXPECT_EQ(*back, expect) << c.name;
  }
  // Adding data sets bit 0x01 and keeps the others: 0x02 becomes 0x03.
  EXPECT_EQ(TwxpRequest::with_initial_data(flags2, hex("01")).flags, 0x03);
}

TEST(Twxp, RequestDecodeErrors) {
  struct Case {
    std::string wire;
    TwxpError error;
  };
  // Fields are checked as they are reached, so the first bad one decides: 0003 fails on command 3
  // although the rest is missing, and 0001030180 on the non-ASCII byte 80 before the absent port
  // matters. A request cut between fields or inside one is Truncated.
  const Case cases[] = {
      {"", TwxpError(K::Empty)},
      {"01", TwxpError(K::UnsupportedVersion, 1)},
      {"00", TwxpError(K::Truncated)},
      {"0003", TwxpError(K::UnknownCommand, 3)},
      {"000102", TwxpError(K::UnknownAddressType, 2)},
      {"0001010102", TwxpError(K::Truncated)},
      {"00010300", TwxpError(K::InvalidDomainLength)},
      {"0001030180", TwxpError(K::InvalidDomain)},
      {"000101010203040050", TwxpError(K::Truncated)},
      {"00010101020304005004", TwxpError(K::ReservedFlags, 4)},
      {"0001010102030400500077", TwxpError(K::TrailingBytes)},
      {"00800100000000000100", TwxpError(K::InvalidSessionEnvelope)},
      {"0080017f000001000000", TwxpError(K::InvalidSessionEnvelope)},
  };
  for (const auto& c : cases) {
    auto r = decode_twxp_request(*base::from_hex(c.wire));
    ASSERT_FALSE(r.ok()) << c.wire;
    EXPECT_EQ(r.error(), c.error) << c.wire << " gave " << r.error().debug();
  }
  Bytes big = hex("00010101020304005001");
  // The ten bytes so far end with flags 01, so everything appended is initial data, one byte more
  // than the 61440 allowed.
  big.resize(big.size() + 61441, 1);
  EXPECT_EQ(decode_twxp_request(big).error(), TwxpError(K::InitialDataTooLarge, 61441));
}

TEST(Twxp, DatagramTable) {
  TwxpDatagram d;
  d.assoc_id = 7;
  d.target = net::TargetAddr::ipv4({10, 0, 0, 1});
  d.port = 53;
  d.payload = hex("aa");
  // Association id 00000007, address type 01, four address bytes, port 0035, payload length 0001,
  // payload aa; the literal is split in the middle of the length.
  const std::string wire = "00000007010a000001003500" "01aa";
  EXPECT_EQ(hexs(*encode_twxp_datagram(d)), wire);
  EXPECT_EQ(*decode_twxp_datagram(hex(wire)), d);

  struct Case {
    std::string wire;
    TwxpError error;
  };
  // The second row drops two hex digits, which is one byte. The length ffe4 is 65508, over the
  // limit, and is reported as such although no payload follows, so the limit is tested before the
  // missing bytes are noticed.
  const Case cases[] = {
      {wire + "00", TwxpError(K::TrailingBytes)},
      {wire.substr(0, wire.size() - 2), TwxpError(K::Truncated)},
      {"", TwxpError(K::Empty)},
      {"000000", TwxpError(K::Truncated)},
      {"0000000702", TwxpError(K::UnknownAddressType, 2)},
      {"0000000703", TwxpError(K::Truncated)},
      {"000000070300", TwxpError(K::InvalidDomainLength)},
      {"00000007030161", TwxpError(K::Truncated)},
      {"0000000703016200", TwxpError(K::Truncated)},
      {"000000070302c3a90035000100", TwxpError(K::InvalidDomain)},
      {"00000007010a0000010035ffe4", TwxpError(K::DatagramPayloadTooLarge, 0xffe4)},
      {"00000007040000", TwxpError(K::Truncated)},
  };
  for (const auto& c : cases) {
    auto r = decode_twxp_datagram(*base::from_hex(c.wire));
    ASSERT_FALSE(r.ok()) << c.wire;
    EXPECT_EQ(r.error(), c.error) << c.wire << " gave " << r.error().debug();
  }

  // 65507 is the largest payload accepted in either direction; one more byte makes the encoder
  // refuse.
  d.payload.assign(65507, 0x42);
  auto big = encode_twxp_datagram(d);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*decode_twxp_datagram(*big), d);
  d.payload.push_back(0);
  EXPECT_EQ(encode_twxp_datagram(d).error(), TwxpError(K::DatagramPayloadTooLarge, 65508));
  d.payload.clear();
  d.target = net::TargetAddr::from_domain("");
  EXPECT_EQ(encode_twxp_datagram(d).error(), TwxpError(K::InvalidDomainLength));
}

TEST(Twxp, ControlTable) {
  struct Case {
    std::string wire;
    std::optional<TwxpControl> value;
    std::optional<TwxpError> error;
  };
  Caps caps{0, 0x2f, 64, 262144, 1};
  Caps caps_hop3 = caps;
  caps_hop3.hop_count = 3;
  // One op byte and 14 body bytes: version, flags, 64 streams as 0040 and 262144 bytes as
  // 00040000. The hop count may follow as a fifteenth; when absent it is read as 1, which is why
  // this string decodes to caps, and with 03 added to caps_hop3.
  const std::string caps_hex = "50" "00000000" "0000002f" "0040" "00040000";
  // Apart from the optional hop count of Caps, the fixed-size ops need their exact body: a byte
  // too few is Truncated, one too many TrailingBytes. Stats (40) takes whatever follows, even
  // nothing.
  const Case cases[] = {
      {"5100000000002a", {}, TwxpError(K::TrailingBytes)},
      {"510000002a", TwxpControl{TwxpControl::UdpAssocReady{42}}, {}},
      {"5100002a", {}, TwxpError(K::Truncated)},
      {"510000002a00", {}, TwxpError(K::TrailingBytes)},
      {"1000000001", TwxpControl{TwxpControl::HeartbeatPing{{0, 0, 0, 1}}}, {}},
      {"11deadbeef", TwxpControl{TwxpControl::HeartbeatPong{{0xde, 0xad, 0xbe, 0xef}}}, {}},
      {"11deadbe", {}, TwxpError(K::Truncated)},
      {"300000000102", TwxpControl{TwxpControl::AssocClose{1, 2}}, {}},
      {"3000000001", {}, TwxpError(K::Truncated)},
      {"40", TwxpControl{TwxpControl::Stats{}}, {}},
      {"40010203", TwxpControl{TwxpControl::Stats{hex("010203")}}, {}},
      {caps_hex, TwxpControl{caps}, {}},
      {caps_hex + "03", TwxpControl{caps_hop3}, {}},
      {caps_hex + "0300", {}, TwxpError(K::TrailingBytes)},
      {caps_hex.substr(0, caps_hex.size() - 2), {}, TwxpError(K::Truncated)},
      {"20", {}, TwxpError(K::UnknownControlOp, 0x20)},
      {"", {}, TwxpError(K::Empty)},
  };
  for (const auto& c : cases) {
    auto r = decode_twxp_control(*base::from_hex(c.wire));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.wire;
      EXPECT_EQ(r.error(), *c.error) << c.wire << " gave " << r.error().debug();
    } else {
      ASSERT_TRUE(r.ok()) << c.wire << ": " << r.error().display();
      EXPECT_EQ(*r, *c.value) << c.wire << " gave " << r->debug();
    }
  }
  // The leading 40 is the Stats op, whose body may have any content, so only the size matters:
  // 4097 bytes fail and 4096 pass.
  Bytes big(4097, 0x40);
  EXPECT_EQ(decode_twxp_control(big).error(), TwxpError(K::ControlFrameTooLarge, 4097));
  big.pop_back();
  EXPECT_TRUE(decode_twxp_control(big).ok());

  // Encoding: Caps always with 15 body bytes; Stats up to 4095 bytes.
  EXPECT_EQ(hexs(*encode_twxp_control(TwxpControl{caps})), caps_hex + "01");
  auto stats = encode_twxp_control(TwxpControl{TwxpControl::Stats{Bytes(4095, 1)}});
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->size(), 4096u);
  EXPECT_EQ(encode_twxp_control(TwxpControl{TwxpControl::Stats{Bytes(4096, 1)}}).error(),
            TwxpError(K::ControlFrameTooLarge, 4097));

  // Debug forms as the establishment and the UDP flows print them.
  EXPECT_EQ(TwxpControl{caps}.debug(),
            "Caps(Caps { version: 0, flags: 47, max_streams: 64, max_inflight_bytes: 262144, hop_count: 1 })");
  // The outer parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ((TwxpControl{TwxpControl::HeartbeatPong{{0, 0, 0, 9}}}.debug()), "HeartbeatPong([0, 0, 0, 9])");
  EXPECT_EQ(TwxpControl{TwxpControl::UdpAssocReady{42}}.debug(), "UdpAssocReady { assoc_id: 42 }");
  EXPECT_EQ((TwxpControl{TwxpControl::AssocClose{1, 2}}.debug()), "AssocClose { assoc_id: 1, reason: 2 }");
}

net::TargetAddr random_target(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return net::TargetAddr::ipv4({std::uint8_t(rng()), std::uint8_t(rng()), 0, std::uint8_t(rng())});
    case 1: {
      // Lengths run from 1 to 255 and bytes from 00 to 7f, the range the domain rules allow; an
      // empty, longer or non-ASCII name would make the encoder fail.
      std::string name(1 + rng() % 255, 'a');
      for (auto& ch : name) ch = static_cast<char>(rng() % 0x80);
      return net::TargetAddr::from_domain(name);
    }
    default: {
      std::array<std::uint8_t, 16> a{};
      for (auto& b : a) b = static_cast<std::uint8_t>(rng());
      return net::TargetAddr::ipv6(a);
    }
  }
}

TEST(Twxp, RoundTripProperty) {
  std::mt19937 rng(0x7e57);
  for (int i = 0; i < 10000; ++i) {
    TwxpDatagram d;
    d.assoc_id = static_cast<std::uint32_t>(rng());
    d.target = random_target(rng);
    d.port = static_cast<std::uint16_t>(rng());
    // The modulus 65508 makes 65507, the limit, the largest possible size; only every hundredth
    // round may go that far, and the others stay under 600 bytes.
    d.payload.resize(rng() % (i % 100 == 0 ? 65508 : 600));
    for (auto& b : d.payload) b = static_cast<std::uint8_t>(rng());
    auto enc = encode_twxp_datagram(d);
    ASSERT_TRUE(enc.ok());
    auto dec = decode_twxp_datagram(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().display();
    ASSERT_EQ(*dec, d);

    TwxpRequest req = tcp_to(random_target(rng), static_cast<std::uint16_t>(rng()));
    // The session envelope command is left out, since it would refuse a random target or port.
    req.command = (rng() & 1) ? kTwxpCmdTcpConnect : kTwxpCmdUdpAssociate;
    // Only bit 0x02 is drawn at random. with_initial_data takes care of 0x01, since data without
    // its flag is dropped by the encoder and would not compare equal.
    req.flags = static_cast<std::uint8_t>(rng() & 2);
    Bytes data(rng() % 300, 0);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    req = TwxpRequest::with_initial_data(std::move(req), std::move(data));
    auto renc = encode_twxp_request(req);
    ASSERT_TRUE(renc.ok());
    auto rdec = decode_twxp_request(*renc);
    ASSERT_TRUE(rdec.ok()) << rdec.error().display();
    ASSERT_EQ(*rdec, req);

    TwxpControl c{TwxpControl::Stats{}};
    switch (rng() % 6) {
      case 0: c.value = TwxpControl::HeartbeatPing{{std::uint8_t(rng()), 1, 2, std::uint8_t(rng())}}; break;
      case 1: c.value = TwxpControl::HeartbeatPong{{std::uint8_t(rng()), 3, 4, 5}}; break;
      case 2: c.value = TwxpControl::AssocClose{static_cast<std::uint32_t>(rng()), std::uint8_t(rng())}; break;
      // At most 4095 bytes, which with the op byte just fills a frame of 4096.
      case 3: c.value = TwxpControl::Stats{Bytes(rng() % 4096, 9)}; break;
      case 4:
        c.value = Caps{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                       static_cast<std::uint16_t>(rng()), static_cast<std::uint32_t>(rng()), std::uint8_t(rng())};
        break;
      default: c.value = TwxpControl::UdpAssocReady{static_cast<std::uint32_t>(rng())}; break;
    }
    auto cenc = encode_twxp_control(c);
    ASSERT_TRUE(cenc.ok());
    auto cdec = decode_twxp_control(*cenc);
    ASSERT_TRUE(cdec.ok()) << cdec.error().display();
    ASSERT_EQ(*cdec, c);
  }
}

TEST(Twxp, GarbageNeverCrashes) {
  std::mt19937 rng(99);
  for (int i = 0; i < 200000; ++i) {
    Bytes b(rng() % 40, 0);
    // About seven bytes in eight are 0 to 5, which covers the version, the address types and short
    // lengths, so the noise often gets past the first checks. The control ops seen above are
    // larger and come up only through the fully random bytes.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() : rng() % 6);
    (void)decode_twxp_datagram(b);
    (void)decode_twxp_control(b);
    (void)decode_twxp_request(b);
  }
  SUCCEED();
}

}  // namespace
}  // namespace velt::veil
