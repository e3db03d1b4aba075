#include "velt/veil/tls_fingerprint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velt/crypto/hash.hpp"
#include "velt/crypto/random.hpp"

namespace velt::veil {

using base::Bytes;
using base::ByteWriter;

namespace {

const std::vector<std::uint16_t> kSuitesStandard = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F,
                                                    0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013,
                                                    0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<std::uint16_t> kSuitesOrderA = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F,
                                                  0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013,
                                                  0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<std::uint16_t> kSuitesOrderB = {0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B,
                                                  0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC014,
                                                  0xC013, 0x009D, 0x009C, 0x0035, 0x002F};
const std::vector<std::uint16_t> kExtensionsStandard = {0x0000, 0x0017, 0xFF01, 0x000A,
                                                        0x000B, 0x0023, 0x0010, 0x0005,
                                                        0x000D, 0x0012, 0x0033, 0x002D,
                                                        0x002B, 0x001B, 0x4469, 0x0015};
const std::vector<std::uint16_t> kExtensionsOrderA = {0x0000, 0x0017, 0x000A, 0x000B, 0x000D,
                                                      0x0005, 0x0022, 0x0012, 0x0010, 0x0016,
                                                      0x0023, 0x0033, 0x002B, 0x002D, 0x0015};
const std::vector<std::uint16_t> kExtensionsOrderB = {0x0000, 0x0017, 0xFF01, 0x000A, 0x000B,
                                                      0x0010, 0x0005, 0x0012, 0x0023, 0x0033,
                                                      0x002B, 0x002D, 0x000D, 0x001B, 0x0015};
const std::vector<std::uint16_t> kExtensionsGreased = {
    0x0A0A, 0x0010, 0x001B, 0x0017, 0x000A, 0x000D, 0x002B, 0x0023, 0x0012,
    0x002D, 0x000B, 0x0033, 0x0005, 0xFE0D, 0xFF01, 0x0000, 0x1A1A};
const std::vector<std::uint16_t> kGroupsClassic = {0x001D, 0x0017, 0x0018};
const std::vector<std::uint16_t> kGroupsHybrid = {0x11EC, 0x001D, 0x0017, 0x0018};
const std::vector<std::uint16_t> kSchemesFull = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                 0x0501, 0x0806, 0x0601, 0x0201, 0x0203};
const std::vector<std::uint16_t> kSchemesModern = {0x0403, 0x0804, 0x0401, 0x0503,
                                                   0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::string> kAlpn = {"h2", "http/1.1"};

constexpr std::uint16_t kScsvRenegotiation = 0x00FF;
constexpr std::size_t kEchPayloadLen = 208;

Bytes32 draw32() {
  Bytes32 v{};
  crypto::random_fill(v);
  return v;
}

std::uint16_t draw_grease() {
  std::array<std::uint8_t, 4> b{};
  crypto::random_fill(b);
  return kGreaseTable[b[0] & 0x0F];
}

GreaseDraws draw_grease_values() {
  GreaseDraws g;
  g.ext_first = draw_grease();
  g.cipher_suite = draw_grease();
  do {
    g.ext_second = draw_grease();
  } while (g.ext_second == g.ext_first);
  g.group = draw_grease();
  return g;
}

// A 16-bit length prefix patched in once the body is written.
class LengthPrefix16 {
 public:
  explicit LengthPrefix16(ByteWriter& w) : w_(w), at_(w.size()) { w.write_u16_be(0); }
  void close() { w_.patch_u16_be(at_, static_cast<std::uint16_t>(w_.size() - at_ - 2)); }

 private:
  ByteWriter& w_;
  std::size_t at_;
};

Bytes encode_key_share(const FingerprintProfile& profile, const Bytes32& x25519_public,
                       const std::optional<Bytes>& hybrid, const std::optional<GreaseDraws>& grease) {
  Bytes out;
  ByteWriter w(out);
  LengthPrefix16 entries(w);
  if (grease) {
    w.write_u16_be(grease->group);
    w.write_u16_be(1);
    w.write_u8(0);
  }
  bool offers_hybrid = std::find(profile.groups.begin(), profile.groups.end(),
                                 kGroupX25519MlKem768) != profile.groups.end();
  if (offers_hybrid && hybrid) {
    w.write_u16_be(kGroupX25519MlKem768);
    w.write_u16_be(static_cast<std::uint16_t>(hybrid->size()));
    w.write_bytes(*hybrid);
  }
  w.write_u16_be(kGroupX25519);
  w.write_u16_be(32);
  w.write_bytes(x25519_public);
  entries.close();
  return out;
}

// Random-looking outer encrypted_client_hello: HPKE HKDF-SHA256 / AES-128-GCM.
Bytes encode_ech_lookalike() {
  Bytes out;
  ByteWriter w(out);
  w.write_u8(0x00);  // outer
  w.write_u16_be(0x0001);
  w.write_u16_be(0x0001);
  std::array<std::uint8_t, 1> config_id{};
  crypto::random_fill(config_id);
  w.write_u8(config_id[0]);
  w.write_u16_be(32);
  Bytes32 enc = draw32();
  w.write_bytes(enc);
  w.write_u16_be(kEchPayloadLen);
  Bytes payload(kEchPayloadLen);
  crypto::random_fill(payload);
  w.write_bytes(payload);
  return out;
}

std::string join_decimal(const std::vector<std::uint16_t>& values) {
  return fmt::format("{}", fmt::join(values, "-"));
}

std::size_t count_non_grease(std::span<const std::uint16_t> values) {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [](std::uint16_t v) { return !is_grease(v); }));
}

}  // namespace

std::optional<HelloProfile> hello_profile_from_u8(std::uint8_t value) {
  if (value >= kHelloProfileCount) return std::nullopt;
  return static_cast<HelloProfile>(value);
}

FingerprintProfile default_fingerprint_profile() {
  FingerprintProfile p;
  p.cipher_suites = kSuitesStandard;
  p.extensions = kExtensionsStandard;
  p.groups = kGroupsClassic;
  p.alpn = kAlpn;
  p.signature_schemes = kSchemesFull;
  p.grease = false;
  p.renegotiation_scsv = true;
  return p;
}

FingerprintProfile fingerprint_profile(HelloProfile profile) {
  FingerprintProfile p = default_fingerprint_profile();
  switch (profile) {
    case HelloProfile::Standard:
      break;
    case HelloProfile::SuiteOrderA:
      p.cipher_suites = kSuitesOrderA;
      p.extensions = kExtensionsOrderA;
      break;
    case HelloProfile::SuiteOrderB:
      p.cipher_suites = kSuitesOrderB;
      p.extensions = kExtensionsOrderB;
      break;
    case HelloProfile::StandardHybrid:
      p.groups = kGroupsHybrid;
      break;
    case HelloProfile::GreasedHybrid:
      p.extensions = kExtensionsGreased;
      p.groups = kGroupsHybrid;
      p.signature_schemes = kSchemesModern;
      p.grease = true;
      p.renegotiation_scsv = false;
      break;
  }
  return p;
}

void push_extension(Bytes& out, std::uint16_t type, base::ByteSpan body) {
  ByteWriter w(out);
  w.write_u16_be(type);
  w.write_u16_be(static_cast<std::uint16_t>(body.size()));
  w.write_bytes(body);
}

Bytes encode_u16_vector(std::span<const std::uint16_t> values) {
  Bytes out;
  ByteWriter w(out);
  w.write_u16_be(static_cast<std::uint16_t>(values.size() * 2));
  for (std::uint16_t v : values) w.write_u16_be(v);
  return out;
}

std::optional<Bytes> encode_hello_extension(std::uint16_t type, const FingerprintProfile& profile,
                                            const std::optional<std::string>& server_name,
                                            const Bytes32& x25519_public,
                                            const std::optional<Bytes>& hybrid_key_share,
                                            const std::optional<GreaseDraws>& grease) {
  Bytes out;
  ByteWriter w(out);
  switch (type) {
    case 0x0000: {  // server_name
      if (!server_name) return std::nullopt;
      w.write_u16_be(static_cast<std::uint16_t>(server_name->size() + 3));
      w.write_u8(0x00);
      w.write_u16_be(static_cast<std::uint16_t>(server_name->size()));
      w.write_text(*server_name);
      return out;
    }
    case 0x0005:  // status_request: OCSP, no responders, no extensions
      return Bytes{0x01, 0x00, 0x00, 0x00, 0x00};
    case 0x000A: {  // supported_groups
      LengthPrefix16 list(w);
      if (grease) w.write_u16_be(grease->group);
      for (std::uint16_t g : profile.groups) w.write_u16_be(g);
      list.close();
      return out;
    }
    case 0x000B:  // ec_point_formats: uncompressed
      return Bytes{0x01, 0x00};
    case 0x000D:  // signature_algorithms
      return encode_u16_vector(profile.signature_schemes);
    case 0x0010: {  // ALPN
      LengthPrefix16 list(w);
      for (const std::string& name : profile.alpn) {
        w.write_u8(static_cast<std::uint8_t>(name.size()));
        w.write_text(name);
      }
      list.close();
      return out;
    }
    case 0x0012:  // signed_certificate_timestamp
    case 0x0016:  // encrypt_then_mac
    case 0x0017:  // extended_master_secret
    case 0x0023:  // session_ticket
      return Bytes{};
    case 0x0015:  // padding: one fixed byte
    case 0xFF01:  // renegotiation_info: empty renegotiated_connection
      return Bytes{0x00};
    case 0x001B:  // compress_certificate: brotli, zlib
      return Bytes{0x04, 0x00, 0x02, 0x00, 0x01};
    case 0x001C:  // record_size_limit 16385
      return Bytes{0x40, 0x01};
    case 0x0022: {  // delegated_credential
      const std::array<std::uint16_t, 2> schemes = {0x0403, 0x0503};
      return encode_u16_vector(schemes);
    }
    case 0x002B:  // supported_versions: TLS 1.3 only
      return Bytes{0x02, 0x03, 0x04};
    case 0x002D:  // psk_key_exchange_modes: psk_dhe_ke
      return Bytes{0x01, 0x01};
    case 0x0033:
      return encode_key_share(profile, x25519_public, hybrid_key_share, grease);
    case 0x4469:  // application_settings as browsers of this shape send it: "h2" without a per-name length
      return Bytes{0x00, 0x02, 0x68, 0x32};
    case 0xFE0D:
      return encode_ech_lookalike();
    default:
      return std::nullopt;
  }
}

BuiltClientHello build_client_hello(ClientHelloParams params) {
  BuiltClientHello built;
  const FingerprintProfile& profile = params.profile;
  built.client_random = params.client_random ? *params.client_random : draw32();
  built.x25519_public = params.x25519_public ? *params.x25519_public : draw32();
  built.legacy_session_id = params.legacy_session_id ? *params.legacy_session_id : draw32();
  std::optional<GreaseDraws> grease;
  if (profile.grease) grease = draw_grease_values();

  Bytes& rec = built.record;
  ByteWriter w(rec);
  w.write_u8(0x16);
  w.write_u16_be(0x0301);
  LengthPrefix16 record_len(w);
  w.write_u8(0x01);  // ClientHello
  const std::size_t hs_len_at = w.size();
  w.write_u24_be(0);

  w.write_u16_be(0x0303);
  w.write_bytes(built.client_random);
  w.write_u8(32);
  w.write_bytes(built.legacy_session_id);

  {
    LengthPrefix16 suites(w);
    if (grease) w.write_u16_be(grease->cipher_suite);
    for (std::uint16_t s : profile.cipher_suites) w.write_u16_be(s);
    if (profile.renegotiation_scsv) w.write_u16_be(kScsvRenegotiation);
    suites.close();
  }
  w.write_u8(0x01);  // one compression method: null
  w.write_u8(0x00);

  {
    LengthPrefix16 exts(w);
    for (std::uint16_t type : profile.extensions) {
      if (type == kExtPreSharedKey) continue;
      if (grease && type == kGreaseExtFirst) {
        push_extension(rec, grease->ext_first, {});
        continue;
      }
      if (grease && type == kGreaseExtSecond) {
        const std::array<std::uint8_t, 1> one_zero = {0x00};
        push_extension(rec, grease->ext_second, one_zero);
        continue;
      }
      if (type == kExtKeyShare && params.cookie) push_extension(rec, kExtCookie, *params.cookie);
      std::optional<Bytes> body =
          encode_hello_extension(type, profile, params.server_name, built.x25519_public,
                                 params.hybrid_key_share, grease);
      if (body) push_extension(rec, type, *body);
    }
    exts.close();
  }
  w.patch_u24_be(hs_len_at, static_cast<std::uint32_t>(w.size() - hs_len_at - 3));
  record_len.close();

  built.ja3_text = ja3_text(profile);
  built.ja4_text = ja4_text(profile, params.server_name.has_value());
  return built;
}

std::vector<std::uint16_t> strip_grease_sorted(std::span<const std::uint16_t> values) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t v : values)
    if (!is_grease(v)) out.push_back(v);
  std::sort(out.begin(), out.end());
  return out;
}

std::string hex_join_u16(std::span<const std::uint16_t> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{:04x}", values[i]);
  }
  return out;
}

std::string sha256_hex12(std::string_view text) {
  return base::to_hex(crypto::sha256(base::as_bytes(text))).substr(0, 12);
}

std::string fingerprint_list_hash(std::span<const std::uint16_t> values) {
  return sha256_hex12(hex_join_u16(strip_grease_sorted(values)));
}

std::string ja3_text(const FingerprintProfile& profile) {
  std::vector<std::uint16_t> suites;
  for (std::uint16_t s : profile.cipher_suites)
    if (!is_grease(s)) suites.push_back(s);
  if (profile.renegotiation_scsv) suites.push_back(kScsvRenegotiation);
  std::vector<std::uint16_t> exts;
  for (std::uint16_t e : profile.extensions)
    if (e != kExtPreSharedKey && !is_grease(e)) exts.push_back(e);
  std::vector<std::uint16_t> groups;
  for (std::uint16_t g : profile.groups)
    if (!is_grease(g)) groups.push_back(g);
  return fmt::format("771,{},{},{},0", join_decimal(suites), join_decimal(exts), join_decimal(groups));
}

std::string ja4_text(const FingerprintProfile& profile, bool has_server_name) {
  std::string alpn_chars = "00";
  if (!profile.alpn.empty() && !profile.alpn.front().empty()) {
    const std::string& first = profile.alpn.front();
    alpn_chars = std::string{first.front(), first.back()};
  }
  const std::size_t suites = std::min<std::size_t>(count_non_grease(profile.cipher_suites), 99);
  const std::size_t exts = std::min<std::size_t>(count_non_grease(profile.extensions), 99);
  std::string prefix =
      fmt::format("t13{}{:02}{:02}{}", has_server_name ? 'd' : 'i', suites, exts, alpn_chars);

  std::vector<std::uint16_t> ext_sorted = strip_grease_sorted(profile.extensions);
  std::erase_if(ext_sorted, [](std::uint16_t e) { return e == kExtServerName || e == kExtAlpn; });
  std::string ext_hash = sha256_hex12(hex_join_u16(ext_sorted) + "_" +
                                      hex_join_u16(profile.signature_schemes));
  return fmt::format("{}_{}_{}", prefix, fingerprint_list_hash(profile.cipher_suites), ext_hash);
}

}  // namespace velt::veil
