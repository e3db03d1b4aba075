#include "velt/client/upstream/upstream_error.hpp"

#include <fmt/format.h>

#include "velt/client/upstream/connect_attempts.hpp"

namespace velt::client {

std::string UpstreamError::display() const {
  switch (kind()) {
    case Kind::Resolve:
    case Kind::Settings:
    case Kind::Session: return *payload<std::string>();
    case Kind::AttemptCancelled: return fmt::format("{}: connect attempt cancelled", text("address"));
    case Kind::AttemptTimedOut: return fmt::format("{}: timed out after {} s", text("address"), kAttemptLimit.count());
    case Kind::Connect:
    case Kind::Handshake: return fmt::format("{}: {}", text("address"), transport_error()->display());
    case Kind::NoAddresses:
      return fmt::format("upstream `{}`: {} produced no new addresses", text("upstream"), text("label"));
    case Kind::ConnectDeadline:
      return fmt::format("upstream `{}`: connect exceeded global {} s deadline", text("upstream"),
                         kGlobalConnectDeadlineSecs);
    case Kind::ConnectTaskFailed:
      return fmt::format("upstream `{}`: connect task failed: {}", text("upstream"), text("failure"));
    case Kind::AddressesFailed: return fmt::format("upstream `{}`: {} addresses failed", text("upstream"), text("label"));
    case Kind::CapsTimedOut: return "timed out waiting for CAPS";
    case Kind::CapsClosed: return "connection closed before CAPS";
    case Kind::CapsUndecodable:
    case Kind::CapsEncode: return payload<veil::TwxpError>()->display();
    case Kind::CapsUnexpected: return fmt::format("expected CAPS, got {}", text("message"));
    case Kind::CapsViolatesV0: return fmt::format("server CAPS violates v0 (version={})", number("version"));
    case Kind::CapsSend: return payload<veil::MuxError>()->display();
  }
  return {};
}

std::span<const base::ErrorVariant> UpstreamError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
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
  return kVariants;
}

}  // namespace velt::client
