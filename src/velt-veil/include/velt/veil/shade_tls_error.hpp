#pragma once
// ShadeTlsError: the error of the camouflaged TLS connection's handshake,
// key schedule and certificate checks.

#include <cstdint>
#include <string>
#include <variant>

#include "velt/base/io_error.hpp"

namespace velt::veil {

class ShadeTlsError {
 public:
  enum class Kind : std::uint8_t {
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

  static ShadeTlsError io(base::IoError e);
  static ShadeTlsError server_hello_parse(std::string text);
  static ShadeTlsError unsupported_cipher_suite(std::uint16_t suite);
  static ShadeTlsError unsupported_named_group(std::uint16_t group);
  static ShadeTlsError aead_decrypt_failed() { return ShadeTlsError(Kind::AeadDecryptFailed); }
  static ShadeTlsError server_finished_invalid() { return ShadeTlsError(Kind::ServerFinishedInvalid); }
  static ShadeTlsError alert(std::uint8_t level, std::uint8_t description);
  static ShadeTlsError reality_signal_missing() { return ShadeTlsError(Kind::RealitySignalMissing); }
  static ShadeTlsError reality_signal_hmac_invalid() {
    return ShadeTlsError(Kind::RealitySignalHmacInvalid);
  }
  static ShadeTlsError certificate_verification(std::string text);

  ShadeTlsError() : ShadeTlsError(Kind::AeadDecryptFailed) {}

  Kind kind() const { return kind_; }
  // The carried text (ServerHelloParse, CertificateVerification).
  const std::string& text() const { return text_; }
  // The carried code (UnsupportedCipherSuite, UnsupportedNamedGroup).
  std::uint16_t code() const { return code_; }
  std::uint8_t alert_level() const { return level_; }
  std::uint8_t alert_description() const { return description_; }
  const base::IoError& io_error() const { return io_; }

  // "unsupported cipher suite 0x1304", "TLS alert 2/40", ...
  std::string display() const;
  // `UnsupportedCipherSuite(4868)`, `Alert { level: 2, description: 40 }`, ...
  std::string debug() const;

 private:
  explicit ShadeTlsError(Kind k) : kind_(k) {}

  Kind kind_;
  std::string text_;
  std::uint16_t code_ = 0;
  std::uint8_t level_ = 0;
  std::uint8_t description_ = 0;
  base::IoError io_;
};

}  // namespace velt::veil
