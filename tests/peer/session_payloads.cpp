/*
 * Converts session payloads between structs and bytes by hand. The decoder reads one field after
 * another and stops at the first that is incomplete, naming it in the error. The encoders append
 * fields in wire order and have no failure path, so their callers must pass values that fit.
 */
#include "session_payloads.hpp"

namespace velt::peer {

using base::err;
using veil::PayloadError;

base::Result<veil::ClientHelloPayload, PayloadError> decode_client_hello_payload(base::ByteSpan input) {
  base::ByteReader r(input);
  veil::ClientHelloPayload hello;
  auto vmin = r.read_u16_le();
  if (!vmin) return err(PayloadError::truncated("version_min"));
  auto vmax = r.read_u16_le();
  if (!vmax) return err(PayloadError::truncated("version_max"));
  auto digest = r.read_u64_le();
  if (!digest) return err(PayloadError::truncated("capability_digest"));
  auto generation = r.read_u64_le();
  if (!generation) return err(PayloadError::truncated("config_generation"));
  auto l1 = r.read_u16_le();
  // A missing length and a length larger than the remaining bytes both end as nullopt, so they
  // share one error.
  auto contribution = l1 ? r.read_bytes(*l1) : std::nullopt;
  if (!contribution) return err(PayloadError::truncated("handshake_contribution"));
  auto presence = r.read_u8();
  if (!presence) return err(PayloadError::truncated("client_auth_offer"));
  hello.version_min = *vmin;
  hello.version_max = *vmax;
  hello.capability_digest = *digest;
  hello.config_generation = *generation;
  hello.handshake_contribution.assign(contribution->begin(), contribution->end());
  if (*presence == 1) {
    auto l = r.read_u16_le();
    auto offer = l ? r.read_bytes(*l) : std::nullopt;
    if (!offer) return err(PayloadError::truncated("client_auth_offer"));
    hello.client_auth_offer = base::Bytes(offer->begin(), offer->end());
  } else if (*presence != 0) {
    return err(PayloadError::invalid_presence_flag("client_auth_offer", *presence));
  }
  return hello;
}

// Both variable fields have a u16 length, so neither may exceed 65535 bytes. A 32-byte key and an
// 18-byte reference give 2+8+8+2+32+2+18 = 72 bytes.
base::Bytes encode_server_hello_payload(const veil::ServerHelloPayload& hello) {
  base::ByteWriter w;
  w.write_u16_le(hello.selected_version);
  w.write_u64_le(hello.capability_digest);
  w.write_u64_le(hello.config_generation);
  w.write_u16_le(static_cast<std::uint16_t>(hello.server_contribution.size()));
  w.write_bytes(hello.server_contribution);
  w.write_u16_le(static_cast<std::uint16_t>(hello.server_identity_ref.size()));
  w.write_bytes(hello.server_identity_ref);
  return w.take();
}

// Three u32 fields, so the result is 12 bytes whatever the values.
base::Bytes encode_session_ready_payload(const veil::SessionReadyPayload& ready) {
  base::ByteWriter w;
  w.write_u32_le(ready.key_epoch);
  w.write_u32_le(ready.max_lifetime_secs);
  w.write_u32_le(ready.max_resume_window_secs);
  return w.take();
}

}  // namespace velt::peer
