#pragma once
// What the start-up context hands the program's parts, owned by one test
// instead: its own transport counters, game-UDP refusals and degradation
// record, and a server-name resolver. No test sees another's counts, and a
// test reaches no DNS server unless it puts in a resolver that does.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "real_clock.hpp"
#include "velt/base/io_error.hpp"
#include "velt/client/upstream/establish.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/obs/observations.hpp"

namespace velt::client {

// Fails every lookup: a test's names are not looked up unless it says how.
class NoNameLookups final : public ServerNameResolver {
 public:
  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(std::string,
                                                                                 std::optional<std::string>) override {
    co_return base::err(base::IoError::with_message(base::IoErrorKind::Other, "no name lookups in this test"));
  }
};

struct ProcessHandles {
  obs::Observations observations;
  std::shared_ptr<ServerNameResolver> server_names = std::make_shared<NoNameLookups>();

  obs::TransportCounters& counters() { return observations.counters; }
  std::uint64_t count(obs::Counter c) const { return observations.counters.get(c); }
  EstablishHandles establish() { return EstablishHandles{server_names, observations.counters}; }
  // build_upstream_table on `clock` (the real one by default) with these
  // handles.
  UpstreamTable upstream_table(const std::shared_ptr<const RuntimeConfig>& config,
                               base::Clock& clock = velt::testing::real_clock()) {
    return build_upstream_table(config, clock, establish());
  }
};

}  // namespace velt::client
