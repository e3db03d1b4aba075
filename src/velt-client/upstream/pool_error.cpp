#include "velt/client/upstream/pool_error.hpp"

#include <fmt/format.h>

#include "velt/client/upstream/upstream_pool.hpp"

namespace velt::client {
namespace {

std::string no_connector_text(std::string_view upstream) {
  return fmt::format("upstream `{}`: no connector configured", upstream);
}

}  // namespace

std::string PoolError::display() const {
  switch (kind()) {
    case Kind::NoConnector: return no_connector_text(text("upstream"));
    case Kind::AcquireTimedOut:
      return fmt::format("upstream `{}`: pool acquisition timed out after {} s", text("upstream"),
                         kAcquireDeadline.count());
    case Kind::Connect: return connect_error()->display();
    case Kind::DedicatedNoConnector:
      return fmt::format("{}: acquire dedicated upstream: {}", text("label"), no_connector_text(text("upstream")));
    case Kind::DedicatedConnect:
      return fmt::format("{}: acquire dedicated upstream: {}", text("label"), connect_error()->display());
    case Kind::DedicatedOpen:
      return fmt::format("{}: dedicated stream open failed: {}", text("label"), payload<veil::MuxError>()->display());
  }
  return {};
}

std::span<const base::ErrorVariant> PoolError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"NoConnector", {}, {"upstream"}},
      {"AcquireTimedOut", {}, {"upstream"}},
      {"Connect"},
      {"DedicatedNoConnector", {}, {"label", "upstream"}},
      {"DedicatedConnect", {}, {"label"}, "error"},
      {"DedicatedOpen", {}, {"label"}, "error"},
  };
  return kVariants;
}

}  // namespace velt::client
