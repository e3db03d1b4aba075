/*
 * Builds ClientHello records from the fingerprint profiles and checks the raw bytes, the JA3 and
 * JA4 texts and the order of random draws. A test installs a scripted random source, fills in the
 * parameters, calls the builder, and reads the record back through a separate parser that compares
 * length fields with the bytes left. The random source has to be alive before the builder runs,
 * because GREASE values and other unset random fields are drawn from it. The last test covers the
 * list, hash and GREASE helpers without building a record.
 */
#include "velt/veil/tls_fingerprint.hpp"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "velt/base/bytes.hpp"
#include "velt/crypto/random.hpp"

namespace velt::veil {
namespace {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;

// Installed as the process random source for the test's scope: records the
// size of every draw, hands out forced bytes first, then a fixed PRNG stream.
struct ScriptedRandom : crypto::RandomSource {
  // The fixed seed makes each new instance repeat the same byte stream, so a failure can be
  // reproduced.
  std::mt19937 gen{12345};
  std::vector<std::size_t> draws;
  std::vector<Bytes> forced;
  // Declared last so that it is constructed after the generator and both vectors, and destroyed
  // before them. Moving it up would register the source while the members that fill() uses do not
  // exist yet.
  crypto::ScopedRandomSource installed{*this};

  // One forced entry serves exactly one draw, whatever the sizes. An entry shorter than the
  // request leaves the rest of the output untouched, and a longer one loses its tail, so tests
  // script entries of the size they expect to be drawn.
  bool fill(std::span<std::uint8_t> out) override {
    draws.push_back(out.size());
    if (!forced.empty()) {
      Bytes f = forced.front();
      forced.erase(forced.begin());
      std::copy_n(f.begin(), std::min(f.size(), out.size()), out.begin());
    } else {
      // Each byte takes a whole generator step and keeps its low eight bits.
      for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    }
    return true;
  }
};

// Extensions stay a vector of pairs rather than a map because the tests compare wire order, and a
// map would also hide a repeated type.
struct ParsedHello {
  std::uint16_t record_version = 0;
  std::size_t record_len = 0;
  Bytes random;
  Bytes session_id;
  std::vector<std::uint16_t> suites;
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;

  // Returns the first body of that type, or null when it is absent. The pointer aims into this
  // object's own vector, so it is valid while the parsed hello lives.
  const Bytes* ext(std::uint16_t type) const {
    for (const auto& [t, body] : extensions)
      if (t == type) return &body;
    return nullptr;
  }
  std::vector<std::uint16_t> ext_types() const {
    std::vector<std::uint16_t> out;
    for (const auto& e : extensions) out.push_back(e.first);
    return out;
  }
};

// Independent parse of the record; every length must match exactly.
ParsedHello parse_hello(const Bytes& rec) {
  // Checks here use EXPECT because the ASSERT macros need a function that returns void.
  ParsedHello p;
  ByteReader r(rec);
  EXPECT_EQ(*r.read_u8(), 0x16);
  p.record_version = *r.read_u16_be();
  p.record_len = *r.read_u16_be();
  // A length field has to equal what remains after it, which rules out both a short count and
  // trailing bytes. For the 289-byte Standard record this gives 284 here, 280 for the handshake
  // body and 175 for the extension block.
  EXPECT_EQ(p.record_len, r.remaining());
  EXPECT_EQ(*r.read_u8(), 0x01);
  const std::size_t hs_len = *r.read_u24_be();
  EXPECT_EQ(hs_len, r.remaining());
  EXPECT_EQ(*r.read_u16_be(), 0x0303);
  auto random = r.read_bytes(32);
  p.random.assign(random->begin(), random->end());
  auto sid_len = *r.read_u8();
  auto sid = r.read_bytes(sid_len);
  p.session_id.assign(sid->begin(), sid->end());
  auto suites_len = *r.read_u16_be();
  // The list length counts bytes and a suite takes two, so 32 bytes give 16 suites.
  for (int i = 0; i < suites_len / 2; ++i) p.suites.push_back(*r.read_u16_be());
  // One compression method follows, and it is the null method.
  EXPECT_EQ(*r.read_u8(), 1);
  EXPECT_EQ(*r.read_u8(), 0);
  const std::size_t exts_len = *r.read_u16_be();
  EXPECT_EQ(exts_len, r.remaining());
  while (!r.empty()) {
    auto type = *r.read_u16_be();
    auto len = *r.read_u16_be();
    auto body = r.read_bytes(len);
    EXPECT_TRUE(body.has_value());
    // Stops before the empty optional is dereferenced; the expectation above has already recorded
    // the failure.
    if (!body) break;
    p.extensions.emplace_back(type, Bytes(body->begin(), body->end()));
  }
  return p;
}

struct KeyShareEntry {
  std::uint16_t group;
  Bytes key;
};

// Splits a client key_share body into its entries in wire order. The leading length covers the
// whole list, and each entry is a group, a key length and the key.
std::vector<KeyShareEntry> parse_key_share(const Bytes& body) {
  std::vector<KeyShareEntry> out;
  ByteReader r(body);
  const std::size_t list_len = *r.read_u16_be();
  EXPECT_EQ(list_len, r.remaining());
  while (!r.empty()) {
    auto group = *r.read_u16_be();
    auto len = *r.read_u16_be();
    auto key = r.read_bytes(len);
    out.push_back({group, Bytes(key->begin(), key->end())});
  }
  return out;
}

// Reads a body made of a two-byte length in bytes followed by 16-bit values, the form used for the
// supported groups.
std::vector<std::uint16_t> parse_u16_list(const Bytes& body) {
  std::vector<std::uint16_t> out;
  ByteReader r(body);
  const std::size_t list_len = *r.read_u16_be();
  EXPECT_EQ(list_len, r.remaining());
  while (r.remaining() >= 2) out.push_back(*r.read_u16_be());
  return out;
}

// Builds one hello under a fresh random source, so two calls with equal arguments see the same
// random bytes. Tests that need to vary the draws or inspect them create their own ScriptedRandom
// instead.
BuiltClientHello build(HelloProfile profile, std::optional<std::string> sni,
                       std::optional<Bytes> hybrid = std::nullopt) {
  ScriptedRandom rnd;
  ClientHelloParams params;
  params.profile = fingerprint_profile(profile);
  params.server_name = std::move(sni);
  params.hybrid_key_share = std::move(hybrid);
  return build_client_hello(std::move(params));
}

TEST(TlsFingerprint, StandardProfileRecordLayout) {
  BuiltClientHello h = build(HelloProfile::Standard, "a");
  ASSERT_EQ(h.record.size(), 289u);
  EXPECT_EQ(h.record[0], 0x16);
  EXPECT_EQ(h.record[1], 0x03);
  EXPECT_EQ(h.record[2], 0x01);
  EXPECT_EQ(h.record[5], 0x01);
  // Suite list right after the 32-byte session id: 32 bytes ending 00 FF.
  const std::size_t suites_at = 5 + 4 + 2 + 32 + 1 + 32;
  EXPECT_EQ((h.record[suites_at] << 8) | h.record[suites_at + 1], 32);
  EXPECT_EQ(h.record[suites_at + 2 + 30], 0x00);
  EXPECT_EQ(h.record[suites_at + 2 + 31], 0xFF);
  // The record ends with extension 0x0015, length 1, holding a single zero byte.
  const Bytes tail(h.record.end() - 5, h.record.end());
  EXPECT_EQ(tail, (Bytes{0x00, 0x15, 0x00, 0x01, 0x00}));

  ParsedHello p = parse_hello(h.record);
  // The types match the profile list one for one here because a server name is given and this
  // profile has no GREASE placeholders.
  EXPECT_EQ(p.ext_types(), fingerprint_profile(HelloProfile::Standard).extensions);
  EXPECT_EQ(Bytes(p.random), Bytes(h.client_random.begin(), h.client_random.end()));
  EXPECT_EQ(Bytes(p.session_id), Bytes(h.legacy_session_id.begin(), h.legacy_session_id.end()));
}

TEST(TlsFingerprint, GreasedHybridRecordLengthGrowsWithName) {
  for (std::size_t n : {1u, 10u, 20u}) {
    BuiltClientHello h = build(HelloProfile::GreasedHybrid, std::string(n, 'x'),
                               Bytes(kHybridKeyShareLen, 0x42));
    // The name appears once and no padding absorbs its growth, so 1, 10 and 20 characters give
    // 1764, 1773 and 1783 bytes.
    EXPECT_EQ(h.record.size(), 1763 + n) << n;
  }
}

// Each extension body byte for byte, as the profile-0/1/4 records carry them.
TEST(TlsFingerprint, ExtensionBodies) {
  ClientHelloParams params;
  params.profile = fingerprint_profile(HelloProfile::Standard);
  params.server_name = "ab.c";
  params.client_random = Bytes32{};
  params.legacy_session_id = Bytes32{};
  Bytes32 x{};
  // Counting bytes 0 to 31 make a reversed or shifted key visible, which a constant fill would
  // not.
  for (std::size_t i = 0; i < 32; ++i) x[i] = static_cast<std::uint8_t>(i);
  params.x25519_public = x;
  ScriptedRandom rnd;
  ParsedHello p = parse_hello(build_client_hello(params).record);
  // Nested lengths add up from the inside. For "ab.c" the name list is 7 bytes: type 1, length 2
  // and name 4. The ALPN list is 12 bytes: 1 + 2 for h2 and 1 + 8 for http/1.1.
  const std::map<std::uint16_t, Bytes> expected = {
      {0x0000, {0x00, 0x07, 0x00, 0x00, 0x04, 'a', 'b', '.', 'c'}},
      {0x0017, {}},
      {0xFF01, {0x00}},
      {0x000A, {0x00, 0x06, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18}},
      {0x000B, {0x01, 0x00}},
      {0x0023, {}},
      {0x0010, {0x00, 0x0C, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'}},
      {0x0005, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {0x000D, {0x00, 0x14, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x08, 0x05, 0x05,
                0x01, 0x08, 0x06, 0x06, 0x01, 0x02, 0x01, 0x02, 0x03}},
      {0x0012, {}},
      {0x002D, {0x01, 0x01}},
      {0x002B, {0x02, 0x03, 0x04}},
      {0x001B, {0x04, 0x00, 0x02, 0x00, 0x01}},
      {0x4469, {0x00, 0x02, 0x68, 0x32}},
      {0x0015, {0x00}},
  };
  for (const auto& [type, body] : expected) {
    // ASSERT is needed because the next line dereferences the pointer.
    ASSERT_NE(p.ext(type), nullptr) << type;
    EXPECT_EQ(*p.ext(type), body) << std::hex << type;
  }
  // The list length 0x24 is 36: group 2, key length 2 and key 32.
  Bytes ks = {0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
  ks.insert(ks.end(), x.begin(), x.end());
  EXPECT_EQ(*p.ext(0x0033), ks);

  // Types only profile 1 carries, and those no profile lists.
  FingerprintProfile custom = fingerprint_profile(HelloProfile::SuiteOrderA);
  // The last two types have no body to send, so they are dropped without an error and the other
  // three keep their order.
  custom.extensions = {0x0022, 0x0016, 0x001C, 0x0029, 0x7777};
  params.profile = custom;
  ParsedHello q = parse_hello(build_client_hello(params).record);
  EXPECT_EQ(q.ext_types(), (std::vector<std::uint16_t>{0x0022, 0x0016, 0x001C}));
  EXPECT_EQ(*q.ext(0x0022), (Bytes{0x00, 0x04, 0x04, 0x03, 0x05, 0x03}));
  EXPECT_EQ(*q.ext(0x0016), Bytes{});
  EXPECT_EQ(*q.ext(0x001C), (Bytes{0x40, 0x01}));
}

struct FingerprintCase {
  HelloProfile profile;
  const char* ja3;
  const char* ja4;
};

// The JA4 suite hash is equal in all five rows although the suite order differs, since JA4 sorts
// the suites first. JA3 keeps the order, so the rows with reordered suites differ there. The
// signalling suite 255 appears in JA3 but is not counted in JA4, which shows 15 suites for a list
// of 16. StandardHybrid shares the JA4 of Standard and differs in JA3 by group 4588, which is
// 0x11EC.
TEST(TlsFingerprint, Ja3AndJa4TextsPerProfile) {
  const FingerprintCase cases[] = {
      {HelloProfile::Standard,
       "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53-255,"
       "0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513-21,29-23-24,0",
       "t13d1516h2_8daaf6152771_dcd3fb44a467"},
      {HelloProfile::SuiteOrderA,
       "771,4865-4867-4866-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53-255,"
       "0-23-10-11-13-5-34-18-16-22-35-51-43-45-21,29-23-24,0",
       "t13d1515h2_8daaf6152771_4be9953d191c"},
      {HelloProfile::SuiteOrderB,
       "771,4865-4866-4867-49196-49195-52393-49200-49199-52392-49172-49171-157-156-53-47-255,"
       "0-23-65281-10-11-16-5-18-35-51-43-45-13-27-21,29-23-24,0",
       "t13d1515h2_8daaf6152771_1b12c1a1c53d"},
      {HelloProfile::StandardHybrid,
       "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53-255,"
       "0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513-21,4588-29-23-24,0",
       "t13d1516h2_8daaf6152771_dcd3fb44a467"},
      {HelloProfile::GreasedHybrid,
       "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53,"
       "16-27-23-10-13-43-35-18-45-11-51-5-65037-65281-0,4588-29-23-24,0",
       "t13d1515h2_8daaf6152771_0a20fe35d3a5"},
  };
  for (const auto& c : cases) {
    BuiltClientHello h = build(c.profile, "test.local");
    EXPECT_EQ(h.ja3_text, c.ja3) << static_cast<int>(c.profile);
    EXPECT_EQ(h.ja4_text, c.ja4) << static_cast<int>(c.profile);
  }
}

TEST(TlsFingerprint, NoServerNameKeepsTypeZeroInTexts) {
  BuiltClientHello h = build(HelloProfile::Standard, std::nullopt);
  ParsedHello p = parse_hello(h.record);
  EXPECT_EQ(p.ext(0x0000), nullptr);
  // The letter turns from d to i, yet the count stays 16 although the record now carries 15
  // extensions. The texts follow the profile's list, not the bytes sent.
  EXPECT_EQ(h.ja4_text.substr(0, 10), "t13i1516h2");
  EXPECT_NE(h.ja3_text.find(",0-23-65281-"), std::string::npos);
}

TEST(TlsFingerprint, PlaceholdersWithoutGreaseAndPskAreLeftOut) {
  FingerprintProfile prof = default_fingerprint_profile();
  // Two GREASE placeholders and 0x0029 surround the two types that should survive, so a skipped
  // entry must not disturb its neighbours.
  prof.extensions = {0x0A0A, 0x0000, 0x0029, 0x1A1A, 0x0017};
  ClientHelloParams params;
  params.profile = prof;
  params.server_name = "n";
  ScriptedRandom rnd;
  BuiltClientHello h = build_client_hello(params);
  EXPECT_EQ(parse_hello(h.record).ext_types(), (std::vector<std::uint16_t>{0x0000, 0x0017}));
  EXPECT_NE(h.ja3_text.find(",0-23,"), std::string::npos) << h.ja3_text;
  // The JA4 count leaves GREASE out but counts 0x0029.
  EXPECT_EQ(h.ja4_text.substr(0, 10), "t13d1503h2");
}

TEST(TlsFingerprint, EmptyAlpnList) {
  FingerprintProfile prof = default_fingerprint_profile();
  prof.alpn.clear();
  ClientHelloParams params;
  params.profile = prof;
  params.server_name = "n";
  ScriptedRandom rnd;
  BuiltClientHello h = build_client_hello(params);
  // The temporary hello lives until the end of this full expression, so the pointer from ext() is
  // still valid during the comparison.
  EXPECT_EQ(*parse_hello(h.record).ext(0x0010), (Bytes{0x00, 0x00}));
  // Characters 8 and 9 follow the protocol, version, name flag and two counts; they hold the ALPN
  // mark.
  EXPECT_EQ(h.ja4_text.substr(8, 2), "00");
}

TEST(TlsFingerprint, DrawOrderAndGreasePlacement) {
  ScriptedRandom rnd;
  Bytes32 given_x{};
  given_x.fill(0x77);
  // random, sid, then GREASE draws: ext1 index 3, suite index 5, ext2 index 3
  // (equal to ext1, drawn again) then index 9, group index 12 (the high
  // nibble must not matter), then the ECH config id, key and payload.
  rnd.forced = {Bytes(32, 0x11), Bytes(32, 0x22), {0x03, 9, 9, 9}, {0x05, 0, 0, 0},
                {0xF3, 0, 0, 0}, {0x09, 0, 0, 0}, {0x4C, 0, 0, 0}, {0xEE}, Bytes(32, 0x33),
                Bytes(208, 0x44)};
  ClientHelloParams params;
  params.profile = fingerprint_profile(HelloProfile::GreasedHybrid);
  params.server_name = "example.test";
  params.x25519_public = given_x;
  params.hybrid_key_share = Bytes(kHybridKeyShareLen, 0x55);
  BuiltClientHello h = build_client_hello(params);
  // The exact list also proves that no further draw happened: given_x replaces the X25519 key, so
  // no key draw appears between the others.
  EXPECT_EQ(rnd.draws, (std::vector<std::size_t>{32, 32, 4, 4, 4, 4, 4, 1, 32, 208}));
  EXPECT_EQ(Bytes(h.client_random.begin(), h.client_random.end()), Bytes(32, 0x11));
  EXPECT_EQ(Bytes(h.legacy_session_id.begin(), h.legacy_session_id.end()), Bytes(32, 0x22));
  EXPECT_EQ(h.x25519_public, given_x);

  ParsedHello p = parse_hello(h.record);
  // The low nibble of the first drawn byte selects the GREASE value, so index 5 gives 0x5A5A. In
  // the same way 0xF3 gives index 3, which collides with ext1 and is replaced by 9, hence 0x9A9A
  // at the end.
  EXPECT_EQ(p.suites.front(), 0x5A5A);
  EXPECT_EQ(p.suites.size(), 16u);
  EXPECT_EQ(p.suites.back(), 0x0035);  // no SCSV
  EXPECT_EQ(p.extensions.front().first, 0x3A3A);
  EXPECT_EQ(p.extensions.front().second, Bytes{});
  EXPECT_EQ(p.extensions.back().first, 0x9A9A);
  // The closing GREASE extension carries one zero byte while the opening one is empty.
  EXPECT_EQ(p.extensions.back().second, Bytes{0x00});
  EXPECT_EQ(parse_u16_list(*p.ext(0x000A)),
            (std::vector<std::uint16_t>{0xCACA, 0x11EC, 0x001D, 0x0017, 0x0018}));
  auto ks = parse_key_share(*p.ext(0x0033));
  ASSERT_EQ(ks.size(), 3u);
  // The GREASE key share reuses the group value from the supported groups list, without a draw of
  // its own.
  EXPECT_EQ(ks[0].group, 0xCACA);
  EXPECT_EQ(ks[0].key, Bytes{0x00});
  EXPECT_EQ(ks[1].group, 0x11EC);
  EXPECT_EQ(ks[1].key, Bytes(kHybridKeyShareLen, 0x55));
  EXPECT_EQ(ks[2].group, 0x001D);
  EXPECT_EQ(ks[2].key, Bytes(given_x.begin(), given_x.end()));
  // Outer type 0, KDF 1, AEAD 1, the config id 0xEE and the key length 32 come first. With the
  // key, the payload length 0x00D0 and 208 payload bytes that is 8 + 32 + 2 + 208 = 250.
  Bytes ech = {0x00, 0x00, 0x01, 0x00, 0x01, 0xEE, 0x00, 0x20};
  ech.insert(ech.end(), 32, 0x33);
  ech.insert(ech.end(), {0x00, 0xD0});
  ech.insert(ech.end(), 208, 0x44);
  EXPECT_EQ(*p.ext(0xFE0D), ech);
  EXPECT_EQ(ech.size(), 250u);
}

TEST(TlsFingerprint, GreaseDrawsCoverTableAndStayDistinct) {
  // Kept outside the loop on purpose: a new source per round would restart the stream and yield
  // the same hello 2000 times.
  ScriptedRandom rnd;
  std::array<std::set<std::uint16_t>, 4> seen;
  for (int i = 0; i < 2000; ++i) {
    ClientHelloParams params;
    params.profile = fingerprint_profile(HelloProfile::GreasedHybrid);
    params.server_name = "s";
    ParsedHello p = parse_hello(build_client_hello(params).record);
    const std::uint16_t ext1 = p.extensions.front().first;
    const std::uint16_t ext2 = p.extensions.back().first;
    const std::uint16_t group = parse_u16_list(*p.ext(0x000A)).front();
    ASSERT_NE(ext1, ext2);
    ASSERT_EQ(parse_key_share(*p.ext(0x0033)).front().group, group);
    for (std::uint16_t v : {ext1, p.suites.front(), ext2, group}) ASSERT_TRUE(is_grease(v));
    seen[0].insert(ext1);
    seen[1].insert(p.suites.front());
    seen[2].insert(ext2);
    seen[3].insert(group);
  }
  // Each of the four positions has to reach all 16 GREASE values. With 2000 rounds a missing value
  // is practically impossible for an even choice, and the fixed seed keeps the result stable.
  for (const auto& s : seen) EXPECT_EQ(s.size(), 16u);
}

TEST(TlsFingerprint, CookieGoesRightBeforeKeyShare) {
  ClientHelloParams params;
  params.profile = fingerprint_profile(HelloProfile::Standard);
  params.server_name = "s";
  params.cookie = Bytes{0x00, 0x03, 0xAA, 0xBB, 0xCC};
  ScriptedRandom rnd;
  ParsedHello p = parse_hello(build_client_hello(params).record);
  auto types = p.ext_types();
  auto ks = std::find(types.begin(), types.end(), 0x0033);
  // Guards the step back on the next line, which would leave the vector if key_share came first.
  ASSERT_NE(ks, types.begin());
  EXPECT_EQ(*(ks - 1), 0x002C);
  EXPECT_EQ(*p.ext(0x002C), *params.cookie);

  // A present but empty optional and an absent one are different cases: the first sends 0x002C
  // with no body, the second omits the extension.
  params.cookie = Bytes{};  // an empty cookie is still sent
  ParsedHello q = parse_hello(build_client_hello(params).record);
  ASSERT_NE(q.ext(0x002C), nullptr);
  EXPECT_TRUE(q.ext(0x002C)->empty());
  params.cookie.reset();
  EXPECT_EQ(parse_hello(build_client_hello(params).record).ext(0x002C), nullptr);
}

TEST(TlsFingerprint, HybridProfilesWithoutShareOfferOnlyX25519Key) {
  BuiltClientHello h = build(HelloProfile::GreasedHybrid, "s");
  ParsedHello p = parse_hello(h.record);
  auto groups = parse_u16_list(*p.ext(0x000A));
  // The hybrid group stays in the supported groups even when no share for it was supplied, behind
  // the GREASE value at index 0.
  EXPECT_EQ(groups[1], 0x11EC);
  auto ks = parse_key_share(*p.ext(0x0033));
  ASSERT_EQ(ks.size(), 2u);
  EXPECT_TRUE(is_grease(ks[0].group));
  EXPECT_EQ(ks[1].group, 0x001D);

  // A share handed to a profile without 0x11EC is not offered.
  ParsedHello q = parse_hello(build(HelloProfile::Standard, "s", Bytes(1216, 1)).record);
  ASSERT_EQ(parse_key_share(*q.ext(0x0033)).size(), 1u);
}

TEST(TlsFingerprint, ListHelpers) {
  const std::vector<std::uint16_t> v = {0x1A1A, 0x0033, 0x0000, 0xFAFA, 0x0A0B, 0x000a};
  // GREASE entries 0x1A1A and 0xFAFA go, while 0x0A0B stays because its low byte does not end in
  // A.
  EXPECT_EQ(strip_grease_sorted(v), (std::vector<std::uint16_t>{0x0000, 0x000a, 0x0033, 0x0A0B}));
  EXPECT_EQ(hex_join_u16(std::vector<std::uint16_t>{0x0a, 0xFE0D, 0}), "000a,fe0d,0000");
  EXPECT_EQ(hex_join_u16(std::vector<std::uint16_t>{}), "");
  EXPECT_EQ(sha256_hex12(""), "e3b0c44298fc");
  EXPECT_EQ(sha256_hex12("abc"), "ba7816bf8f01");
  // The hash input is the stripped and sorted list in four-digit lowercase hex joined by commas,
  // and the result keeps the first six digest bytes as 12 digits.
  EXPECT_EQ(fingerprint_list_hash(v), sha256_hex12("0000,000a,0033,0a0b"));
  EXPECT_EQ(encode_u16_vector(std::vector<std::uint16_t>{0x0403, 0x0503}),
            (Bytes{0x00, 0x04, 0x04, 0x03, 0x05, 0x03}));
  for (std::uint16_t g : kGreaseTable) EXPECT_TRUE(is_grease(g));
  // Near misses: a GREASE value needs two equal bytes that both end in A. 0x0B0B has equal bytes
  // with the wrong nibble, and 0x1A0A has the right nibbles in unequal bytes.
  for (std::uint16_t n : {0x0A0B, 0x0B0B, 0x1A0A, 0xAAAB}) EXPECT_FALSE(is_grease(n));
  // 4 is the highest profile number accepted; 5 gives no profile rather than a default.
  EXPECT_EQ(hello_profile_from_u8(4), HelloProfile::GreasedHybrid);
  EXPECT_EQ(hello_profile_from_u8(5), std::nullopt);
}

}  // namespace
}  // namespace velt::veil
