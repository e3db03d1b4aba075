/*
 * Turns each way the handshake can fail into one value made of a kind and, for some kinds, a
 * payload. The static factories pair a kind with the payload that belongs to it, and the accessors
 * read that payload back. A caller therefore looks at the kind first and then asks for the
 * matching part.
 */
#pragma once
// ShadeTlsError: the error of the camouflaged TLS connection's handshake,
// key schedule and certificate checks.

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"
#include "velt/base/io_error.hpp"

namespace velt::veil {

// Io carries an I/O error, ServerHelloParse and CertificateVerification a text, and the suite,
// group and alert kinds numbers; the other four carry nothing more.
enum class ShadeTlsErrorKind : std::uint8_t {
  Io,
  ServerHelloParse,
  UnsupportedCipherSuite,
  UnsupportedNamedGroup,
  AeadDecryptFailed,
  ServerFinishedInvalid,
  Alert,
  RealitySignalMissing,
  RealitySignalHmacInvalid,
  CertificateVerification,
};

class ShadeTlsError : public base::ErrorFamily<ShadeTlsError, ShadeTlsErrorKind, base::IoError, std::string> {
 public:
  static ShadeTlsError io(base::IoError e) { return {Kind::Io, std::move(e)}; }
  static ShadeTlsError server_hello_parse(std::string text) { return {Kind::ServerHelloParse, std::move(text)}; }
  // The suite fills the first number slot and the other two stay 0: 0x1304 is held as 4868, shown
  // in hex by display and in decimal by the debug form.
  static ShadeTlsError unsupported_cipher_suite(std::uint16_t suite) {
    return {Kind::UnsupportedCipherSuite, base::ErrorNumbers{suite, 0, 0}};
  }
  static ShadeTlsError unsupported_named_group(std::uint16_t group) {
    return {Kind::UnsupportedNamedGroup, base::ErrorNumbers{group, 0, 0}};
  }
  static ShadeTlsError aead_decrypt_failed() { return ShadeTlsError(Kind::AeadDecryptFailed); }
  static ShadeTlsError server_finished_invalid() { return ShadeTlsError(Kind::ServerFinishedInvalid); }
  // Slot order matters: level first, description second, so a fatal handshake_failure is {2, 40,
  // 0}.
  static ShadeTlsError alert(std::uint8_t level, std::uint8_t description) {
    return {Kind::Alert, base::ErrorNumbers{level, description, 0}};
  }
  static ShadeTlsError reality_signal_missing() { return ShadeTlsError(Kind::RealitySignalMissing); }
  static ShadeTlsError reality_signal_hmac_invalid() { return ShadeTlsError(Kind::RealitySignalHmacInvalid); }
  static ShadeTlsError certificate_verification(std::string text) {
    return {Kind::CertificateVerification, std::move(text)};
  }

  // A default value is still an error, of the same kind as aead_decrypt_failed(), and not a "no
  // error" state.
  ShadeTlsError() : ErrorFamily(Kind::AeadDecryptFailed) {}

  // The carried text (ServerHelloParse, CertificateVerification).
  const std::string* text() const { return payload<std::string>(); }
  // The carried code (UnsupportedCipherSuite, UnsupportedNamedGroup).
  std::uint16_t code() const { return static_cast<std::uint16_t>(number(base::kTupleNumber)); }
  // Belongs to the Io kind, as io() is the one factory that stores an IoError.
  const base::IoError* io_error() const { return payload<base::IoError>(); }

  // "unsupported cipher suite 0x1304", "TLS alert 2/40", ...
  std::string display() const;
  // `UnsupportedCipherSuite(4868)`, `Alert { level: 2, description: 40 }`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::veil
