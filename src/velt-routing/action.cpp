/*
 * Renders a routing decision as text in two styles; the upstream id appears just for the two kinds
 * that carry it, bare in one style and quoted in the other.
 */
#include "velt/routing/action.hpp"

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::routing {

std::string Action::display() const {
  switch (kind) {
    case Kind::Direct: return "direct";
    case Kind::Proxy: return fmt::format("proxy({})", upstream);
    case Kind::Chain: return fmt::format("chain({})", upstream);
    case Kind::Block: return "block";
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

std::string Action::debug() const {
  switch (kind) {
    case Kind::Direct: return "Direct";
    case Kind::Proxy: return base::debug_tuple("Proxy", base::quoted(upstream));
    case Kind::Chain: return base::debug_tuple("Chain", base::quoted(upstream));
    case Kind::Block: return "Block";
  }
  return {};
}

}  // namespace velt::routing
