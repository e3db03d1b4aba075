#pragma once
// UUID texts of the peer's options, read with the client's own parser.

#include <optional>
#include <string_view>

#include <velt/veil/derivations.hpp>

namespace velt::peer {

inline std::optional<veil::Uuid> uuid_from_text(std::string_view text) {
  auto parsed = veil::parse_uuid(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace velt::peer
