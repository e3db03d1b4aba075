#pragma once
// Readers of the records of the configuration file, as value readers of the
// record reader. The top level uses them for its sections.

#include "record_reader.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/routing/routing_config.hpp"

namespace velt::client::config {

ReadResult<ClientConfig> read_client_config(const Value& v);
ReadResult<UpstreamConfig> read_upstream_config(const Value& v);
ReadResult<NativeUdpOversizedPolicy> read_native_udp_oversized_policy(const Value& v);
ReadResult<GameP2pFallbackPolicy> read_game_p2p_fallback_policy(const Value& v);
ReadResult<routing::RoutingConfig> read_routing_config(const Value& v);
ReadResult<routing::RuleConfig> read_rule_config(const Value& v);
ReadResult<routing::ActionConfig> read_action_config(const Value& v);
ReadResult<DnsConfig> read_dns_config(const Value& v);
ReadResult<TunConfig> read_tun_config(const Value& v);

// A value of an enumeration written as its text, or as a table of one entry
// whose key is the text and whose value is an empty table or array.
template <typename E>
struct Variant {
  std::string_view text;
  E value;
};
ReadResult<std::size_t> read_variant_index(const Value& v,
                                           std::span<const std::string_view> texts);

}  // namespace velt::client::config
