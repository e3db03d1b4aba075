/*
 * Turns a TunnelOpenError into the text shown to the user and describes its fields for the shared
 * error code. One table names the fields of each kind, and display() finds texts and numbers
 * through it by name, not by position. Errors that wrap other upstreams' failures are printed by
 * calling display() on each nested error. The table, the enum and the factories in the header have
 * to be changed together.
 */
#include "velt/client/relay/tunnel_open_error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"
#include "velt/client/relay/tunnel_open.hpp"

namespace velt::client {

namespace {

// One row per kind, in the order of TunnelOpenErrorKind: name, number fields, text fields, then
// the payload's name. Text names must follow the order in which the factory fills ErrorTexts.
// FallbackAndOriginalFailed stores label, fallback, upstream, so swapping the last two names here
// would print each tunnel's id in the other's place.
constexpr base::ErrorVariant kTunnelOpenErrorVariants[] = {
    {"Acquire", {}, {"label"}, "error"},
    {"Open", {}, {"label"}, "error"},
    {"OpenRetriesExhausted", {}, {"label"}, "error"},
    {"Dedicated"},
    {"NoPool", {}, {"label", "upstream"}},
    {"UpstreamFailed", {}, {"label", "upstream"}, "failures"},
    {"UpstreamAndFallbackFailed", {}, {"label", "upstream", "fallback"}, "failures"},
    {"FallbackAndOriginalFailed", {}, {"label", "fallback", "upstream"}, "failures"},
    {"DedicatedUpstreamFailed", {}, {"label", "upstream"}, "failures"},
    {"DedicatedUpstreamAndFallbackFailed", {}, {"label", "upstream", "fallback"}, "failures"},
    {"DedicatedFallbackAndOriginalFailed", {}, {"label", "fallback", "upstream"}, "failures"},
    {"Unconfirmed", {"seconds"}, {"label", "upstream"}},
    {"ClosedInSetup", {}, {"label", "upstream"}},
    {"FallbackUnconfirmed", {"seconds"}, {"label", "upstream"}},
    {"FallbackClosedInSetup", {}, {"label", "upstream"}},
};
constexpr base::FieldTable<TunnelOpenError::Kind> kTunnelOpenFields{kTunnelOpenErrorVariants};

}  // namespace

// Calls debug() on each error and puts the separator before every one but the first, so an empty
// list gives `[]`.
std::string TunnelOpenFailures::debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += errors[i].debug();
  }
  return out + "]";
}

// The span looks into the vector held by this error, so it must not outlive the error. Kinds with
// another payload, or none, take the null branch.
std::span<const TunnelOpenError> TunnelOpenError::failures() const {
  const TunnelOpenFailures* f = payload<TunnelOpenFailures>();
  if (f == nullptr) return {};
  return f->errors;
}

// Nested errors bring their own label, so it can appear more than once: for label c1 and upstream
// a, a failed lease prints as `c1: tunnel(a) failed: c1: acquire upstream: ...`.
std::string TunnelOpenError::display() const {
  // Looked up once for all kinds, which works because the label is the first text wherever there
  // is one. Dedicated has none, and its case doesn't use this value.
  const std::string_view label = text(kTunnelOpenFields.text_of_some_kind("label"));
  // The index isn't checked: 0 is valid for the kinds around the fallback, 1 only for those whose
  // factory stores two errors.
  const auto failure = [this](std::size_t i) { return failures()[i].display(); };
  switch (kind()) {
    case Kind::Acquire: return fmt::format("{}: acquire upstream: {}", label, pool_error()->display());
    case Kind::Open: return fmt::format("{}: {}", label, mux_error()->display());
    case Kind::OpenRetriesExhausted:
      // The count comes from the constant and isn't stored in the error. It is right because
      // open_stream_with_retry returns this kind only when its attempt number equals
      // kOpenStreamAttempts.
      return fmt::format("{}: {} after {} attempts", label, mux_error()->display(), kOpenStreamAttempts);
    // Printed without a label; the wrapping DedicatedUpstreamFailed and its relatives put one in
    // front.
    case Kind::Dedicated: return pool_error()->display();
    case Kind::NoPool:
      return fmt::format("{}: no pool for upstream `{}`", label,
                         text(kTunnelOpenFields.text(Kind::NoPool, "upstream")));
    case Kind::UpstreamFailed:
      return fmt::format("{}: tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::UpstreamFailed, "upstream")), failure(0));
    case Kind::UpstreamAndFallbackFailed:
      return fmt::format("{}: tunnel({}) failed: {}; fallback tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::UpstreamAndFallbackFailed, "upstream")), failure(0),
                         text(kTunnelOpenFields.text(Kind::UpstreamAndFallbackFailed, "fallback")), failure(1));
    // The fallback was tried first in this case, so failure(0) is its error and failure(1) the
    // original upstream's, the reverse of UpstreamAndFallbackFailed.
    case Kind::FallbackAndOriginalFailed:
      return fmt::format("{}: fallback tunnel({}) failed: {}; original tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::FallbackAndOriginalFailed, "fallback")), failure(0),
                         text(kTunnelOpenFields.text(Kind::FallbackAndOriginalFailed, "upstream")), failure(1));
    case Kind::DedicatedUpstreamFailed:
      return fmt::format("{}: dedicated tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::DedicatedUpstreamFailed, "upstream")), failure(0));
    case Kind::DedicatedUpstreamAndFallbackFailed:
      return fmt::format("{}: dedicated tunnel({}) failed: {}; fallback tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::DedicatedUpstreamAndFallbackFailed, "upstream")), failure(0),
                         text(kTunnelOpenFields.text(Kind::DedicatedUpstreamAndFallbackFailed, "fallback")),
                         failure(1));
    case Kind::DedicatedFallbackAndOriginalFailed:
      return fmt::format("{}: dedicated fallback tunnel({}) failed: {}; original tunnel({}) failed: {}", label,
                         text(kTunnelOpenFields.text(Kind::DedicatedFallbackAndOriginalFailed, "fallback")), failure(0),
                         text(kTunnelOpenFields.text(Kind::DedicatedFallbackAndOriginalFailed, "upstream")),
                         failure(1));
    // The wait is stored in the error as whole seconds, so a value of 10 prints `within 10s`.
    case Kind::Unconfirmed:
      return fmt::format("{}: tunnel({}) did not confirm upstream connect within {}s", label,
                         text(kTunnelOpenFields.text(Kind::Unconfirmed, "upstream")),
                         number(kTunnelOpenFields.number(Kind::Unconfirmed, "seconds")));
    case Kind::ClosedInSetup:
      return fmt::format("{}: tunnel({}) closed during HTTP CONNECT setup", label,
                         text(kTunnelOpenFields.text(Kind::ClosedInSetup, "upstream")));
    case Kind::FallbackUnconfirmed:
      return fmt::format("{}: fallback tunnel({}) did not confirm upstream connect within {}s", label,
                         text(kTunnelOpenFields.text(Kind::FallbackUnconfirmed, "upstream")),
                         number(kTunnelOpenFields.number(Kind::FallbackUnconfirmed, "seconds")));
    case Kind::FallbackClosedInSetup:
      return fmt::format("{}: fallback tunnel({}) closed during HTTP CONNECT setup", label,
                         text(kTunnelOpenFields.text(Kind::FallbackClosedInSetup, "upstream")));
  }
  // Reached only by a value outside the enum. The switch has no default, which lets compilers warn
  // when a new kind is left without a text.
  return {};
}

// The array has static storage, so the span stays valid for the whole run.
std::span<const base::ErrorVariant> TunnelOpenError::variants() { return kTunnelOpenErrorVariants; }

}  // namespace velt::client
