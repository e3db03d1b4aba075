#include "velt/veil/shade_tls_error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"

namespace velt::veil {

namespace {

constexpr base::ErrorVariant kShadeTlsErrorVariants[] = {
    {"Io"},
    {"ServerHelloParse"},
    {"UnsupportedCipherSuite", {base::kTupleNumber}},
    {"UnsupportedNamedGroup", {base::kTupleNumber}},
    {"AeadDecryptFailed"},
    {"ServerFinishedInvalid"},
    {"Alert", {"level", "description"}},
    {"RealitySignalMissing"},
    {"RealitySignalHmacInvalid"},
    {"CertificateVerification"},
};
constexpr base::FieldTable<ShadeTlsError::Kind> kShadeTlsFields{kShadeTlsErrorVariants};

}  // namespace

std::string ShadeTlsError::display() const {
  switch (kind()) {
    case Kind::Io: return fmt::format("shade TLS I/O: {}", io_error()->display());
    case Kind::ServerHelloParse: return fmt::format("ServerHello parse: {}", *text());
    case Kind::UnsupportedCipherSuite: return fmt::format("unsupported cipher suite 0x{:04X}", code());
    case Kind::UnsupportedNamedGroup: return fmt::format("unsupported named group 0x{:04X}", code());
    case Kind::AeadDecryptFailed: return "AEAD decrypt failed";
    case Kind::ServerFinishedInvalid: return "server Finished MAC invalid";
    case Kind::Alert:
      return fmt::format("TLS alert {}/{}", number(kShadeTlsFields.number(Kind::Alert, "level")),
                         number(kShadeTlsFields.number(Kind::Alert, "description")));
    case Kind::RealitySignalMissing: return "REALITY signal missing from session_id";
    case Kind::RealitySignalHmacInvalid: return "REALITY signal HMAC verification failed";
    case Kind::CertificateVerification: return fmt::format("certificate verification failed: {}", *text());
  }
  return {};
}

std::span<const base::ErrorVariant> ShadeTlsError::variants() { return kShadeTlsErrorVariants; }

}  // namespace velt::veil
