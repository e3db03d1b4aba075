/*
 * Turns a pool failure into the line of text that logs and callers show. A table names the fields
 * of each kind, and display() fetches them by those names, so a field renamed in one place must be
 * renamed in the other. Errors from the connector or the multiplexer are rendered by their own
 * display(); the dedicated kinds put the caller's label in front.
 */
#include "velt/client/upstream/pool_error.hpp"

#include <fmt/format.h>

#include "velt/base/error_fields.hpp"
#include "velt/client/upstream/upstream_pool.hpp"

namespace velt::client {
namespace {

constexpr base::ErrorVariant kPoolErrorVariants[] = {
    {"NoConnector", {}, {"upstream"}},
    {"AcquireTimedOut", {}, {"upstream"}},
    {"Connect"},
    {"DedicatedNoConnector", {}, {"label", "upstream"}},
    {"DedicatedConnect", {}, {"label"}, "error"},
    {"DedicatedOpen", {}, {"label"}, "error"},
};
constexpr base::FieldTable<PoolError::Kind> kPoolFields{kPoolErrorVariants};

}  // namespace

namespace {

std::string no_connector_text(std::string_view upstream) {
  return fmt::format("upstream `{}`: no connector configured", upstream);
}

}  // namespace

std::string PoolError::display() const {
  switch (kind()) {
    case Kind::NoConnector: return no_connector_text(text(kPoolFields.text(Kind::NoConnector, "upstream")));
    // acquire() restarts its deadline after a failed attempt, so the seconds printed are the bound
    // of one attempt, not the whole time the caller waited.
    case Kind::AcquireTimedOut:
      return fmt::format("upstream `{}`: pool acquisition timed out after {} s",
                         text(kPoolFields.text(Kind::AcquireTimedOut, "upstream")), kAcquireDeadline.count());
    case Kind::Connect: return connect_error()->display();
    // With label `tcp` and upstream `eu` the text is "tcp: acquire dedicated upstream: upstream
    // `eu`: no connector configured".
    case Kind::DedicatedNoConnector:
      return fmt::format("{}: acquire dedicated upstream: {}",
                         text(kPoolFields.text(Kind::DedicatedNoConnector, "label")),
                         no_connector_text(text(kPoolFields.text(Kind::DedicatedNoConnector, "upstream"))));
    case Kind::DedicatedConnect:
      return fmt::format("{}: acquire dedicated upstream: {}", text(kPoolFields.text(Kind::DedicatedConnect, "label")),
                         connect_error()->display());
    case Kind::DedicatedOpen:
      return fmt::format("{}: dedicated stream open failed: {}", text(kPoolFields.text(Kind::DedicatedOpen, "label")),
                         payload<veil::MuxError>()->display());
  }
  return {};
}

std::span<const base::ErrorVariant> PoolError::variants() { return kPoolErrorVariants; }

}  // namespace velt::client
