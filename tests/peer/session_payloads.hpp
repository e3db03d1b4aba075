#pragma once
// The server's halves of the session payloads: reading the ClientHello the
// client writes, writing the ServerHello and SessionReady the client reads.
// All little-endian, the layouts the client's codec uses.

#include <velt/base/bytes.hpp>
#include <velt/base/result.hpp>
#include <velt/veil/session_frame.hpp>

namespace velt::peer {

// version_min u16 | version_max u16 | capability_digest u64 |
// config_generation u64 | L1 u16 | contribution | presence u8 (0/1) |
// [L u16 | client_auth_offer]
base::Result<veil::ClientHelloPayload, veil::PayloadError> decode_client_hello_payload(base::ByteSpan input);

// selected_version u16 | capability_digest u64 | config_generation u64 |
// L1 u16 | server_contribution | L2 u16 | server_identity_ref
base::Bytes encode_server_hello_payload(const veil::ServerHelloPayload& hello);

// key_epoch u32 | max_lifetime_secs u32 | max_resume_window_secs u32
base::Bytes encode_session_ready_payload(const veil::SessionReadyPayload& ready);

}  // namespace velt::peer
