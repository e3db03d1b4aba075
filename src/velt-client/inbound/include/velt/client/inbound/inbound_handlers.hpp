#pragma once
// The two protocol handlers behind the mixed inbound port and what they share.
// The gate classifies a connection by its first byte (left in the socket) and
// hands it to one of them; an error comes back as one display text that the
// gate reports on the connection-end line.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/inbound/inbound_error.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/game/policy_log.hpp"
#include "velt/client/routing/owner_process.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::client {

// Handles every proxy connection task reads; all built once at start-up.
struct InboundShared {
  std::shared_ptr<const RuntimeConfig> config;
  std::shared_ptr<const UpstreamTable> upstream_table;
  std::shared_ptr<const routing::RuleSet> rule_set;
  std::shared_ptr<dns::FakeIpPool> fake_ips;
  // Where the bytes moved and the refusals of game UDP are counted: the
  // start-up context's (a test's own), set before the first connection is
  // served.
  obs::TransportCounters* counters = nullptr;
  game::GameUdpRefusals* game_udp_refusals = nullptr;
};

using InboundResult = base::Result<void, InboundError>;

// `clock` times the handshake, head and early-data limits.
asio::awaitable<InboundResult> handle_socks5_conn(asio::ip::tcp::socket client, const InboundShared& shared,
                                                  OwnerName owner_process, base::Clock& clock);

asio::awaitable<InboundResult> handle_http_proxy_conn(asio::ip::tcp::socket client, const InboundShared& shared,
                                                      OwnerName owner_process, base::Clock& clock);

}  // namespace velt::client
