#pragma once
// Checks of the server's certificates: the X.509 chain for the server name
// against a trusted list or the built-in roots, and the CertificateVerify
// signature over the handshake transcript.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/shade_tls_error.hpp"

namespace velt::veil {

// Verifies `chain` (DER certificates, end-entity first) for `server_name`
// (a DNS name, or an IP address literal) at the current time, for TLS server
// use. With `trusted` present, exactly those DER certificates are the trust
// anchors (a pinned certificate need not be self-signed; a present but empty
// list trusts nothing); the first one that does not parse ends the check
// before any chain is examined. Without it, the built-in web roots are the
// anchors; the system's own store is never consulted. Names are matched
// against the subject alternative names only. Failures are
// `CertificateVerification` with the verifier's text.
base::Result<void, ShadeTlsError> verify_certificate_chain(
    std::string_view server_name, const std::vector<base::Bytes>& chain,
    const std::optional<std::vector<base::Bytes>>& trusted);

// The same, at a given Unix time (tests).
base::Result<void, ShadeTlsError> verify_certificate_chain_at(
    std::string_view server_name, const std::vector<base::Bytes>& chain,
    const std::optional<std::vector<base::Bytes>>& trusted, std::int64_t unix_time);

// The signature schemes accepted in a CertificateVerify: those the ClientHello
// profiles offer that TLS 1.3 allows there (ECDSA P-256/SHA-256,
// ECDSA P-384/SHA-384, RSA-PSS with SHA-256/384/512).
bool certificate_verify_scheme_accepted(std::uint16_t scheme);

// What a server's CertificateVerify signs: 64 spaces, "TLS 1.3, server
// CertificateVerify", a zero byte and `transcript_hash` (the hash of the
// handshake up to and including the Certificate message).
base::Bytes server_certificate_verify_content(base::ByteSpan transcript_hash);

// Checks a server CertificateVerify: `signature` under `scheme` by the key of
// `leaf_der`, over `server_certificate_verify_content(transcript_hash)`.
// Failures are `CertificateVerification`.
base::Result<void, ShadeTlsError> verify_certificate_verify(base::ByteSpan leaf_der,
                                                            std::uint16_t scheme,
                                                            base::ByteSpan signature,
                                                            base::ByteSpan transcript_hash);

// The number of built-in roots (each parsed once, on first use).
std::size_t builtin_root_count();

}  // namespace velt::veil
