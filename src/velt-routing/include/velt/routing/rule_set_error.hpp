#pragma once
// Why the routing section did not compile.

#include <cstdint>
#include <string>

namespace velt::routing {

struct RuleSetError {
  enum class Kind : std::uint8_t {
    UnknownActionKind,  // text: the kind
    MissingUpstream,
    UnexpectedUpstream,
    UnknownUpstream,    // text: the upstream id
    InvalidCidr,        // text: the entry as written
    InvalidPort,        // port
    EmptyRule,          // rule
    UnreachableRule,    // rule, text: the reason
    GeositeLoad,        // path, text: the reason
    UnknownGeositeTag,  // text: the tag as written
    GeoipLoad,          // path, text: the reason
    GeoipWithoutDatabase,
    InvalidCountryCode,  // text: the code as written
    AdblockLoad,         // path, text: the reason
  };

  Kind kind = Kind::MissingUpstream;
  std::string text;
  std::string path;  // display form
  std::uint32_t rule = 0;
  std::uint16_t port = 0;

  static RuleSetError of(Kind k) { return {k, {}, {}, 0, 0}; }
  static RuleSetError with_text(Kind k, std::string t) { return {k, std::move(t), {}, 0, 0}; }
  static RuleSetError at_rule(Kind k, std::uint32_t rule, std::string t = {}) {
    return {k, std::move(t), {}, rule, 0};
  }
  static RuleSetError invalid_port(std::uint16_t port) {
    return {Kind::InvalidPort, {}, {}, 0, port};
  }
  static RuleSetError file(Kind k, std::string path, std::string reason) {
    return {k, std::move(reason), std::move(path), 0, 0};
  }

  // The message, always beginning "routing: ".
  std::string display() const;
  // `InvalidPort(0)`, `GeositeLoad { path: "...", reason: "..." }`, ...
  std::string debug() const;
};

}  // namespace velt::routing
