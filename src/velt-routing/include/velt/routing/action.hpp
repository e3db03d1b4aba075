#pragma once
// What the rule engine decides for a destination.

#include <cstdint>
#include <string>

namespace velt::routing {

struct Action {
  enum class Kind : std::uint8_t { Direct, Proxy, Chain, Block };

  Kind kind = Kind::Direct;
  // The upstream id of Proxy and Chain; empty for the others. Proxy and
  // Chain both send the traffic through that upstream and differ only in how
  // they are shown.
  std::string upstream;

  static Action direct() { return {Kind::Direct, {}}; }
  static Action proxy(std::string id) { return {Kind::Proxy, std::move(id)}; }
  static Action chain(std::string id) { return {Kind::Chain, std::move(id)}; }
  static Action block() { return {Kind::Block, {}}; }

  bool through_upstream() const { return kind == Kind::Proxy || kind == Kind::Chain; }

  // "direct", "block", "proxy(id)", "chain(id)".
  std::string display() const;
  // `Direct`, `Block`, `Proxy("id")`, `Chain("id")`.
  std::string debug() const;

  bool operator==(const Action&) const = default;
};

}  // namespace velt::routing
