#include "shade_tls_messages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velt/base/big_endian.hpp"
#include "velt/veil/tls_fingerprint.hpp"

namespace velt::veil {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::err;

namespace {

constexpr std::uint16_t kTls13 = 0x0304;

ShadeTlsError parse_error(std::string text) { return ShadeTlsError::server_hello_parse(std::move(text)); }

bool suite_supported(std::uint16_t suite) { return suite >= 0x1301 && suite <= 0x1303; }

// What the extension walk found; filled by one of the two walkers.
struct ExtensionFindings {
  bool tls13 = false;
  bool key_share = false;
};

// The extension block of a ServerHello or HelloRetryRequest, after the
// checks shared by both: "no session_id" up to "extensions overflow".
struct HelloLayout {
  ByteSpan session_id;
  std::uint16_t suite = 0;
  ByteSpan extensions;
};

// `b` is the message body (length L). Checks up to the suite, then
// `check_suite` decides about it, then the extensions length.
template <typename SuiteCheck>
base::Result<HelloLayout, ShadeTlsError> read_layout(ByteSpan b, SuiteCheck check_suite) {
  const std::uint64_t len = b.size();
  if (len == 34) return err(parse_error("no session_id"));
  const std::uint64_t n = b[34];
  if (len < 35 + n) return err(parse_error("session_id overflow"));
  if (len < 37 + n) return err(parse_error("no cipher suite"));
  HelloLayout out;
  out.session_id = b.subspan(35, n);
  out.suite = base::load_u16_be(b.data() + 35 + n);
  if (auto e = check_suite(out.suite)) return err(std::move(*e));
  if (len < 40 + n) return err(parse_error("no extensions length"));
  const std::uint64_t ext_len = base::load_u16_be(b.data() + 38 + n);
  if (40 + n + ext_len > len) return err(parse_error("extensions overflow"));
  out.extensions = b.subspan(40 + n, ext_len);
  return out;
}

// Walks the extension block while at least 4 bytes remain; `on_ext` sees
// each (type, data) and may fail.
template <typename OnExtension>
base::Result<void, ShadeTlsError> walk_extensions(ByteSpan block, OnExtension on_ext) {
  ByteReader r(block);
  while (r.remaining() >= 4) {
    const std::uint16_t type = *r.read_u16_be();
    const std::uint16_t len = *r.read_u16_be();
    std::optional<ByteSpan> data = r.read_bytes(len);
    if (!data) return err(parse_error("extension data overflow"));
    VELT_TRY(on_ext(type, *data));
  }
  return {};
}

// The checks after the extension block, then the fields of the message.
base::Result<void, ShadeTlsError> finish_hello(const ExtensionFindings& found, const HelloLayout& layout,
                                               ServerHelloMessage& out, const char* no_tls13,
                                               const char* no_key_share) {
  if (!found.tls13) return err(parse_error(no_tls13));
  if (!found.key_share) return err(parse_error(no_key_share));
  out.session_id.assign(layout.session_id.begin(), layout.session_id.end());
  out.cipher_suite = layout.suite;
  return {};
}

bool confirms_tls13(ByteSpan data) { return data.size() >= 2 && base::load_u16_be(data.data()) == kTls13; }

base::Result<void, ShadeTlsError> read_server_hello_body(ByteSpan b, ServerHelloMessage& out) {
  HelloLayout layout = VELT_TRY(read_layout(b, [](std::uint16_t suite) -> std::optional<ShadeTlsError> {
    if (!suite_supported(suite)) return ShadeTlsError::unsupported_cipher_suite(suite);
    return std::nullopt;
  }));
  ExtensionFindings found;
  VELT_TRY(walk_extensions(layout.extensions, [&](std::uint16_t type, ByteSpan data)
                                                  -> base::Result<void, ShadeTlsError> {
    if (type == kExtSupportedVersions) {
      if (confirms_tls13(data)) found.tls13 = true;
    } else if (type == kExtKeyShare) {
      if (data.size() < 4) return err(parse_error("key_share too short"));
      const std::uint16_t group = base::load_u16_be(data.data());
      if (group != kGroupX25519) return err(ShadeTlsError::unsupported_named_group(group));
      if (data.size() < 36 || base::load_u16_be(data.data() + 2) != 32) {
        return err(parse_error("X25519 key not 32 bytes"));
      }
      std::copy_n(data.begin() + 4, 32, out.server_public.begin());
      found.key_share = true;
    }
    return {};
  }));
  return finish_hello(found, layout, out, "no supported_versions extension confirming TLS 1.3",
                      "no key_share");
}

base::Result<void, ShadeTlsError> read_hello_retry_body(ByteSpan b, ServerHelloMessage& out) {
  HelloLayout layout = VELT_TRY(read_layout(b, [](std::uint16_t suite) -> std::optional<ShadeTlsError> {
    if (!suite_supported(suite))
      return parse_error(fmt::format("HelloRetryRequest cipher 0x{:04X} not supported", suite));
    return std::nullopt;
  }));
  ExtensionFindings found;
  VELT_TRY(walk_extensions(layout.extensions, [&](std::uint16_t type, ByteSpan data)
                                                  -> base::Result<void, ShadeTlsError> {
    if (type == kExtSupportedVersions) {
      if (confirms_tls13(data)) found.tls13 = true;
    } else if (type == kExtCookie) {
      out.cookie = Bytes(data.begin(), data.end());
    } else if (type == kExtKeyShare) {
      // A whole key-share entry with an empty key, not the bare group.
      if (data.size() != 4) return err(parse_error("HelloRetryRequest key_share must be 4 bytes"));
      const std::uint16_t group = base::load_u16_be(data.data());
      if (group != kGroupX25519) return err(ShadeTlsError::unsupported_named_group(group));
      if (base::load_u16_be(data.data() + 2) != 0)
        return err(parse_error("HelloRetryRequest key_share must have zero-length exchange"));
      found.key_share = true;
    }
    return {};
  }));
  return finish_hello(found, layout, out, "HelloRetryRequest missing TLS 1.3 supported_versions",
                      "HelloRetryRequest missing key_share");
}

}  // namespace

base::Result<ServerHelloMessage, ShadeTlsError> parse_server_hello_record(std::uint8_t type,
                                                                          ByteSpan body) {
  if (type == kContentAlert) {
    const std::uint8_t level = body.size() >= 2 ? body[0] : 255;
    const std::uint8_t description = body.size() >= 2 ? body[1] : 255;
    return err(ShadeTlsError::alert(level, description));
  }
  if (type != kContentHandshake) return err(parse_error(fmt::format("expected Handshake, got {}", type)));
  if (body.size() < 4) return err(parse_error("handshake too short"));
  if (body[0] != kHsServerHello)
    return err(parse_error(fmt::format("expected ServerHello (2), got {}", body[0])));
  const std::uint64_t len = base::load_u24_be(body.data() + 1);
  if (body.size() < len + 4) return err(parse_error("ServerHello truncated"));
  if (len < 34) return err(parse_error("ServerHello body too short"));

  ServerHelloMessage out;
  ByteSpan message = body.first(len + 4);
  ByteSpan b = message.subspan(4);
  out.retry = std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), b.begin() + 2);
  if (out.retry) {
    VELT_TRY(read_hello_retry_body(b, out));
  } else {
    VELT_TRY(read_server_hello_body(b, out));
  }
  out.message.assign(message.begin(), message.end());
  return out;
}

bool normalize_server_hello_session_id(Bytes& message,
                                       std::span<const std::uint8_t, 32> client_session_id) {
  if (message.size() < 4 || message[0] != kHsServerHello) return false;
  const std::uint64_t len = base::load_u24_be(message.data() + 1);
  if (len <= 66 || message.size() < 4 + len) return false;
  constexpr std::size_t kSidLenAt = 4 + 2 + 32;
  if (message[kSidLenAt] != 32) return false;
  std::copy(client_session_id.begin(), client_session_id.end(), message.begin() + kSidLenAt + 1);
  return true;
}

base::Result<ByteSpan, ShadeTlsError> encrypted_handshake_content(ByteSpan inner_plaintext) {
  std::size_t end = inner_plaintext.size();
  while (end > 0 && inner_plaintext[end - 1] == 0) --end;
  if (end == 0) return err(parse_error("empty inner plaintext"));
  // inner_plaintext[end - 1] is the inner content type; it is not examined.
  return inner_plaintext.first(end - 1);
}

base::Result<HandshakeMessage, ShadeTlsError> read_encrypted_handshake_message(ByteReader& r) {
  if (r.remaining() < 4) return err(parse_error("truncated HS message header in encrypted record"));
  const ByteSpan rest = r.peek_rest();
  const std::uint32_t len = base::load_u24_be(rest.data() + 1);
  if (!r.has(std::uint64_t{4} + len)) return err(parse_error("HS message length overflows record payload"));
  const ByteSpan message = *r.read_bytes(std::uint64_t{4} + len);
  return HandshakeMessage{message[0], message, message.subspan(4)};
}

base::Result<std::vector<Bytes>, ShadeTlsError> parse_certificate_body(ByteSpan body) {
  if (body.empty()) return err(parse_error("Certificate handshake body is empty"));
  const std::uint64_t ctx_len = body[0];
  if (body.size() < ctx_len + 4) return err(parse_error("Certificate handshake truncated (context/list length)"));
  const std::uint64_t list_len = base::load_u24_be(body.data() + 1 + ctx_len);
  if (body.size() < ctx_len + 4 + list_len) return err(parse_error("Certificate list length overflow"));
  if (list_len == 0) return err(ShadeTlsError::certificate_verification("server sent empty certificate chain"));
  ByteReader r(body.subspan(ctx_len + 4, list_len));
  std::vector<Bytes> certs;
  while (!r.empty()) {
    if (r.remaining() < 3) return err(parse_error("Certificate entry header truncated"));
    const std::uint32_t cert_len = *r.read_u24_be();
    std::optional<ByteSpan> der = r.read_bytes(cert_len);
    if (!der) return err(parse_error("Certificate entry length overflow"));
    if (r.remaining() < 2) return err(parse_error("Certificate extensions length truncated"));
    const std::uint16_t ext_len = *r.read_u16_be();
    if (!r.skip(ext_len)) return err(parse_error("Certificate extensions overflow"));
    certs.emplace_back(der->begin(), der->end());
  }
  return certs;
}

}  // namespace velt::veil
