#pragma once
// Builders of TLS wire pieces for the handshake tests: an extension, a
// handshake message, a plain record and a Certificate body.

#include <cstdint>
#include <vector>

#include "tls/shade_tls_messages.hpp"
#include "velt/base/bytes.hpp"

namespace velt::veil::testing {

using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

inline Bytes ext(std::uint16_t type, const Bytes& data) {
  Bytes out;
  ByteWriter w(out);
  w.write_u16_be(type);
  w.write_u16_be(static_cast<std::uint16_t>(data.size()));
  w.write_bytes(data);
  return out;
}

inline Bytes handshake_message(std::uint8_t type, ByteSpan body) {
  Bytes out = {type};
  ByteWriter w(out);
  w.write_u24_be(static_cast<std::uint32_t>(body.size()));
  w.write_bytes(body);
  return out;
}

inline Bytes plain_record(std::uint8_t type, ByteSpan body) {
  Bytes out = {type, 0x03, 0x03};
  ByteWriter w(out);
  w.write_u16_be(static_cast<std::uint16_t>(body.size()));
  w.write_bytes(body);
  return out;
}

// A ServerHello (random 0x21...) or HelloRetryRequest message, header included.
inline Bytes server_hello_message(bool retry, ByteSpan session_id, std::uint16_t suite,
                                  ByteSpan extensions) {
  Bytes body;
  ByteWriter w(body);
  w.write_u16_be(0x0303);
  if (retry) {
    w.write_bytes(kHelloRetryRandom);
  } else {
    w.write_bytes(Bytes(32, 0x21));
  }
  w.write_u8(static_cast<std::uint8_t>(session_id.size()));
  w.write_bytes(session_id);
  w.write_u16_be(suite);
  w.write_u8(0);
  w.write_u16_be(static_cast<std::uint16_t>(extensions.size()));
  w.write_bytes(extensions);
  return handshake_message(kHsServerHello, body);
}

// A Certificate body: the request context, then each DER certificate with
// `entry_extensions` as its extension block.
inline Bytes certificate_message_body(const std::vector<Bytes>& ders, const Bytes& context = {},
                                      const Bytes& entry_extensions = {}) {
  Bytes list;
  ByteWriter lw(list);
  for (const Bytes& d : ders) {
    lw.write_u24_be(static_cast<std::uint32_t>(d.size()));
    lw.write_bytes(d);
    lw.write_u16_be(static_cast<std::uint16_t>(entry_extensions.size()));
    lw.write_bytes(entry_extensions);
  }
  Bytes body = {static_cast<std::uint8_t>(context.size())};
  ByteWriter w(body);
  w.write_bytes(context);
  w.write_u24_be(static_cast<std::uint32_t>(list.size()));
  w.write_bytes(list);
  return body;
}

}  // namespace velt::veil::testing
