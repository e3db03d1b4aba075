/*
 * Turns a rule set error into text in two forms: a message for the user and a structured form that
 * names the kind and its fields. Both switch on kind, which also decides whether text, path, port
 * or rule is read. A new kind needs a case in both switches, or it yields an empty string.
 */
#include "velt/routing/rule_set_error.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::routing {

std::string RuleSetError::display() const {
  switch (kind) {
    case Kind::UnknownActionKind: return fmt::format("routing: unknown action kind `{}`", text);
    case Kind::MissingUpstream: return "routing: proxy/chain action without `upstream`";
    case Kind::UnexpectedUpstream: return "routing: `upstream` only applies to proxy/chain actions";
    case Kind::UnknownUpstream: return fmt::format("routing: unknown upstream `{}`", text);
    case Kind::InvalidCidr: return fmt::format("routing: invalid CIDR `{}`", text);
    case Kind::InvalidPort:
      // For port 0 the message reads: routing: invalid port `0` (expected 1..65535).
      return fmt::format("routing: invalid port `{}` (expected 1..65535)", port);
    case Kind::EmptyRule: return fmt::format("routing: rule #{} declares no match_* fields", rule);
    case Kind::UnreachableRule:
      // Here text holds the reason and not the offending input, and rule is printed as stored,
      // with no shift to count from one.
      return fmt::format("routing: rule #{} is unreachable: {}", rule, text);
    case Kind::GeositeLoad:
      // path names the file and text the cause; swapping the two arguments would still compile.
      return fmt::format("routing: failed to load geosite `{}`: {}", path, text);
    case Kind::UnknownGeositeTag:
      return fmt::format("routing: match_geosite references unknown tag `{}`", text);
    case Kind::GeoipLoad: return fmt::format("routing: failed to load geoip `{}`: {}", path, text);
    case Kind::GeoipWithoutDatabase:
      return "routing: match_geoip used but `geoip_db_path` is not set";
    case Kind::InvalidCountryCode:
      return fmt::format("routing: invalid ISO 3166-1 country code `{}` (expected two letters)",
                         text);
    case Kind::AdblockLoad:
      return fmt::format("routing: failed to load adblock hash file `{}`: {}", path, text);
  }
  // Reached when kind holds no listed value; without it control would run off the end of a
  // function that must return a string.
  return {};
}

std::string RuleSetError::debug() const {
  using base::debug_tuple;
  using base::DebugRecord;
  using base::quoted;
  switch (kind) {
    // Input text goes through quoted, while the plain numbers below are converted with
    // std::to_string.
    case Kind::UnknownActionKind: return debug_tuple("UnknownActionKind", quoted(text));
    case Kind::MissingUpstream: return "MissingUpstream";
    case Kind::UnexpectedUpstream: return "UnexpectedUpstream";
    case Kind::UnknownUpstream: return debug_tuple("UnknownUpstream", quoted(text));
    case Kind::InvalidCidr: return debug_tuple("InvalidCidr", quoted(text));
    case Kind::InvalidPort: return debug_tuple("InvalidPort", std::to_string(port));
    case Kind::EmptyRule: return debug_tuple("EmptyRule", std::to_string(rule));
    case Kind::UnreachableRule:
      // The labels differ from the member names: rule appears as index and text as reason.
      return DebugRecord("UnreachableRule")
          .field_num("index", rule)
          .field_str("reason", text)
          .finish();
    case Kind::GeositeLoad:
      return DebugRecord("GeositeLoad").field_str("path", path).field_str("reason", text).finish();
    case Kind::UnknownGeositeTag: return debug_tuple("UnknownGeositeTag", quoted(text));
    case Kind::GeoipLoad:
      return DebugRecord("GeoipLoad").field_str("path", path).field_str("reason", text).finish();
    case Kind::GeoipWithoutDatabase: return "GeoipWithoutDatabase";
    case Kind::InvalidCountryCode: return debug_tuple("InvalidCountryCode", quoted(text));
    case Kind::AdblockLoad:
      return DebugRecord("AdblockLoad").field_str("path", path).field_str("reason", text).finish();
  }
  return {};
}

}  // namespace velt::routing
