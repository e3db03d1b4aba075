/*
 * Renders the failures of setting up an upstream connection, from resolving and connecting through
 * the handshake to the CAPS exchange. Each kind has a table row naming its fields, and display()
 * looks them up by kind and name before formatting. Some kinds wrap another error or a finished
 * text, which is printed through the payload, so the type asked for in a case must be the one
 * stored for that kind.
 */
#include "velt/client/upstream/upstream_error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"
#include "velt/client/upstream/connect_attempts.hpp"

namespace velt::client {

namespace {

// After the name, a row lists its number fields, then its text fields, then the name of a wrapped
// error. CapsViolatesV0 is the one row with a number. A row with a name alone may still carry an
// unnamed payload, as Resolve and CapsSend do.
constexpr base::ErrorVariant kUpstreamErrorVariants[] = {
    {"Resolve"},
    {"Settings"},
    {"AttemptCancelled", {}, {"address"}},
    {"AttemptTimedOut", {}, {"address"}},
    {"Connect", {}, {"address"}, "error"},
    {"Handshake", {}, {"address"}, "error"},
    {"NoAddresses", {}, {"upstream", "label"}},
    {"ConnectDeadline", {}, {"upstream"}},
    {"ConnectTaskFailed", {}, {"upstream", "failure"}},
    {"AddressesFailed", {}, {"upstream", "label"}},
    {"CapsTimedOut"},
    {"CapsClosed"},
    {"CapsUndecodable"},
    {"CapsUnexpected", {}, {"message"}},
    {"CapsViolatesV0", {"version"}},
    {"CapsEncode"},
    {"CapsSend"},
    {"Session"},
};
constexpr base::FieldTable<UpstreamError::Kind> kUpstreamFields{kUpstreamErrorVariants};

}  // namespace

std::string UpstreamError::display() const {
  switch (kind()) {
    // These three carry a complete text, returned unchanged with no upstream or address added.
    case Kind::Resolve:
    case Kind::Settings:
    case Kind::Session: return *payload<std::string>();
    case Kind::AttemptCancelled:
      return fmt::format("{}: connect attempt cancelled",
                         text(kUpstreamFields.text(Kind::AttemptCancelled, "address")));
    case Kind::AttemptTimedOut:
      return fmt::format("{}: timed out after {} s", text(kUpstreamFields.text(Kind::AttemptTimedOut, "address")),
                         kAttemptLimit.count());
    case Kind::Connect:
    case Kind::Handshake:
      // One lookup serves both kinds, which works because both rows declare `address` in the same
      // way; a change to one row must be made to the other.
      return fmt::format("{}: {}", text(kUpstreamFields.text({Kind::Connect, Kind::Handshake}, "address")),
                         transport_error()->display());
    case Kind::NoAddresses:
      return fmt::format("upstream `{}`: {} produced no new addresses",
                         text(kUpstreamFields.text(Kind::NoAddresses, "upstream")),
                         text(kUpstreamFields.text(Kind::NoAddresses, "label")));
    // This is the limit on the whole connect, while AttemptTimedOut above reports the limit on a
    // single address.
    case Kind::ConnectDeadline:
      return fmt::format("upstream `{}`: connect exceeded global {} s deadline",
                         text(kUpstreamFields.text(Kind::ConnectDeadline, "upstream")), kGlobalConnectDeadlineSecs);
    case Kind::ConnectTaskFailed:
      return fmt::format("upstream `{}`: connect task failed: {}",
                         text(kUpstreamFields.text(Kind::ConnectTaskFailed, "upstream")),
                         text(kUpstreamFields.text(Kind::ConnectTaskFailed, "failure")));
    case Kind::AddressesFailed:
      return fmt::format("upstream `{}`: {} addresses failed",
                         text(kUpstreamFields.text(Kind::AddressesFailed, "upstream")),
                         text(kUpstreamFields.text(Kind::AddressesFailed, "label")));
    case Kind::CapsTimedOut: return "timed out waiting for CAPS";
    case Kind::CapsClosed: return "connection closed before CAPS";
    // Both hold a TwxpError, whereas CapsSend below holds a MuxError, so these cases cannot be
    // merged.
    case Kind::CapsUndecodable:
    case Kind::CapsEncode: return payload<veil::TwxpError>()->display();
    case Kind::CapsUnexpected:
      return fmt::format("expected CAPS, got {}", text(kUpstreamFields.text(Kind::CapsUnexpected, "message")));
    case Kind::CapsViolatesV0:
      return fmt::format("server CAPS violates v0 (version={})",
                         number(kUpstreamFields.number(Kind::CapsViolatesV0, "version")));
    case Kind::CapsSend: return payload<veil::MuxError>()->display();
  }
  // Reached only for a value outside the listed kinds. With no default label, a compiler that
  // warns about unhandled enumerators can point out a newly added kind.
  return {};
}

std::span<const base::ErrorVariant> UpstreamError::variants() { return kUpstreamErrorVariants; }

}  // namespace velt::client
