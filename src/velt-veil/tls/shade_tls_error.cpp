#include "velt/veil/shade_tls_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::veil {

ShadeTlsError ShadeTlsError::io(base::IoError e) {
  ShadeTlsError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

ShadeTlsError ShadeTlsError::server_hello_parse(std::string text) {
  ShadeTlsError r(Kind::ServerHelloParse);
  r.text_ = std::move(text);
  return r;
}

ShadeTlsError ShadeTlsError::unsupported_cipher_suite(std::uint16_t suite) {
  ShadeTlsError r(Kind::UnsupportedCipherSuite);
  r.code_ = suite;
  return r;
}

ShadeTlsError ShadeTlsError::unsupported_named_group(std::uint16_t group) {
  ShadeTlsError r(Kind::UnsupportedNamedGroup);
  r.code_ = group;
  return r;
}

ShadeTlsError ShadeTlsError::alert(std::uint8_t level, std::uint8_t description) {
  ShadeTlsError r(Kind::Alert);
  r.level_ = level;
  r.description_ = description;
  return r;
}

ShadeTlsError ShadeTlsError::certificate_verification(std::string text) {
  ShadeTlsError r(Kind::CertificateVerification);
  r.text_ = std::move(text);
  return r;
}

std::string ShadeTlsError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("shade TLS I/O: {}", io_.display());
    case Kind::ServerHelloParse: return fmt::format("ServerHello parse: {}", text_);
    case Kind::UnsupportedCipherSuite: return fmt::format("unsupported cipher suite 0x{:04X}", code_);
    case Kind::UnsupportedNamedGroup: return fmt::format("unsupported named group 0x{:04X}", code_);
    case Kind::AeadDecryptFailed: return "AEAD decrypt failed";
    case Kind::ServerFinishedInvalid: return "server Finished MAC invalid";
    case Kind::Alert: return fmt::format("TLS alert {}/{}", level_, description_);
    case Kind::RealitySignalMissing: return "REALITY signal missing from session_id";
    case Kind::RealitySignalHmacInvalid: return "REALITY signal HMAC verification failed";
    case Kind::CertificateVerification:
      return fmt::format("certificate verification failed: {}", text_);
  }
  return {};
}

std::string ShadeTlsError::debug() const {
  switch (kind_) {
    case Kind::Io: return base::debug_tuple("Io", io_.debug());
    case Kind::ServerHelloParse: return base::debug_tuple("ServerHelloParse", base::quoted(text_));
    case Kind::UnsupportedCipherSuite:
      return base::debug_tuple("UnsupportedCipherSuite", std::to_string(code_));
    case Kind::UnsupportedNamedGroup:
      return base::debug_tuple("UnsupportedNamedGroup", std::to_string(code_));
    case Kind::AeadDecryptFailed: return "AeadDecryptFailed";
    case Kind::ServerFinishedInvalid: return "ServerFinishedInvalid";
    case Kind::Alert:
      return base::DebugRecord("Alert")
          .field_num("level", level_)
          .field_num("description", description_)
          .finish();
    case Kind::RealitySignalMissing: return "RealitySignalMissing";
    case Kind::RealitySignalHmacInvalid: return "RealitySignalHmacInvalid";
    case Kind::CertificateVerification:
      return base::debug_tuple("CertificateVerification", base::quoted(text_));
  }
  return {};
}

}  // namespace velt::veil
