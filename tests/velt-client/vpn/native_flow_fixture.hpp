#pragma once
// What the native and direct UDP flow tests share: a flow context with one
// upstream "peer" routed by default, the adapter's first lane, the
// flow's queue, captured datagrams from the application, and checks of the
// reply packets the flow builds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "velt/client/game/classifiers.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/client/vpn/flow_context.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/tun/packet.hpp"
#include "velt/tun/udp_flows.hpp"
#include "vpn/direct_udp.hpp"
#include "vpn/udp_target.hpp"
#include "process_handles.hpp"
#include "real_clock.hpp"

namespace velt::client::flowtest {

using asio::ip::udp;

// The application's own address in the adapter's subnet.
inline udp::endpoint app_endpoint(std::uint16_t port = 40000) {
  return udp::endpoint(asio::ip::make_address_v4("10.7.0.2"), port);
}

struct FlowHarness {
  // The counters, refusal count and name resolver the flows and the pools
  // get; every context of the harness holds them too.
  std::shared_ptr<ProcessHandles> process = std::make_shared<ProcessHandles>();
  std::shared_ptr<RuntimeConfig> config = std::make_shared<RuntimeConfig>();
  std::shared_ptr<UpstreamTable> table = std::make_shared<UpstreamTable>();
  std::shared_ptr<routing::RuleSet> rules = std::make_shared<routing::RuleSet>();
  std::shared_ptr<dns::FakeIpPool> fake_ips = std::make_shared<dns::FakeIpPool>(64, 600);
  std::shared_ptr<tun::TunPacketIo> packet_io;
  tun::PacketReceiver lane_rx;
  tun::PacketSender inbound_tx;

  FlowHarness() {
    auto [out_tx, out_rx] = tun::packet_channel();
    auto [in_tx, in_rx] = tun::packet_channel();
    packet_io = std::make_shared<tun::TunPacketIo>(tun::TunPacketIo{{std::move(out_tx)}, std::move(in_rx)});
    lane_rx = std::move(out_rx);
    inbound_tx = std::move(in_tx);
  }

  // Routes everything through `upstream` unless `direct` names hosts that go
  // direct; call after the upstreams are configured.
  void route_default(const std::string& upstream, std::vector<std::string> direct_hosts = {}) {
    routing::RoutingConfig routing;
    routing.default_action = routing::ActionConfig{"proxy", upstream};
    for (auto& host : direct_hosts) {
      routing::RuleConfig rule;
      rule.match_domain_exact = {host};
      rule.action = routing::ActionConfig{"direct", {}};
      routing.rules.push_back(rule);
    }
    auto built = routing::build_rule_engine(routing, upstream, config->upstream_ids());
    ASSERT_TRUE(built.ok()) << built.error();
    *rules = std::move(built).value();
    if (table->empty()) *table = process->upstream_table(config);
  }

  // Drops every pooled upstream connection, so their drivers end with the
  // test body instead of keeping its io_context alive.
  void release_pools() const {
    for (auto& [id, pool] : *table) {
      for (auto& entry : pool->take_connections()) entry.dispatcher.mark_dead();
    }
  }

  // A flow context on `clock`, with keyed warnings and a decision-line log
  // of its own, counting into the harness's handles. No physical gateway: no
  // route command ever runs, so the route system has no threads.
  std::shared_ptr<TunFlowContext> context(base::Clock& clock) const {
    struct Held {
      Held(base::Clock& clock, std::shared_ptr<ProcessHandles> handles)
          : process(std::move(handles)),
            warnings(clock),
            policy_log(clock, process->observations.game_udp_refusals) {}
      std::shared_ptr<ProcessHandles> process;
      base::ThrottledWarnings warnings;
      game::GamePolicyLog policy_log;
      std::optional<TunFlowContext> ctx;
    };
    auto held = std::make_shared<Held>(clock, process);
    const tun::RouteSystem routes = tun::native_route_system({});
    held->ctx.emplace(TunFlowContext{
        .config = config,
        .upstream_table = table,
        .rule_set = rules,
        .fake_ips = fake_ips,
        .owner_resolver = nullptr,
        .physical_gateway = std::nullopt,
        .split_direct = false,
        .classifiers = &game::game_traffic_classifiers(),
        .clock = clock,
        .warnings = held->warnings,
        .policy_log = held->policy_log,
        .counters = held->process->counters(),
        .server_names = held->process->server_names,
        .route_system = routes,
        .direct_routes = std::make_shared<DirectRouteLeaseTable>(routes, clock, asio::any_io_executor(),
                                                                 game::game_traffic_classifiers()),
        .direct_dns = {},
        .owner_lookups = {},
    });
    return std::shared_ptr<TunFlowContext>(held, &*held->ctx);
  }
};

inline tun::TunUdpDatagram datagram(base::Bytes payload, const udp::endpoint& destination,
                                    const udp::endpoint& source = app_endpoint()) {
  return tun::TunUdpDatagram{std::move(payload), destination, source, {}};
}

// A reply packet taken apart, with both checksums verified.
struct ReplyPacket {
  udp::endpoint source;
  udp::endpoint destination;
  base::Bytes payload;
  bool header_checksum_ok = false;
  bool udp_checksum_ok = false;
};

inline std::optional<ReplyPacket> parse_reply(std::span<const std::uint8_t> p) {
  if (p.size() < 28 || p[0] != 0x45 || p[9] != 17) return std::nullopt;
  const std::size_t total = base::load_u16_be(p.data() + 2);
  if (total != p.size()) return std::nullopt;
  ReplyPacket r;
  const auto src = base::load_u32_be(p.data() + 12);
  const auto dst = base::load_u32_be(p.data() + 16);
  r.source = udp::endpoint(asio::ip::address_v4(src), base::load_u16_be(p.data() + 20));
  r.destination = udp::endpoint(asio::ip::address_v4(dst), base::load_u16_be(p.data() + 22));
  const std::size_t udp_len = base::load_u16_be(p.data() + 24);
  if (udp_len != p.size() - 20) return std::nullopt;
  r.payload.assign(p.begin() + 28, p.end());
  r.header_checksum_ok = tun::checksum_finish(tun::checksum_add(0, p.first(20))) == 0;
  const auto pseudo = tun::pseudo_header_sum(src, dst, 17, static_cast<std::uint16_t>(udp_len));
  r.udp_checksum_ok = tun::checksum_finish(tun::checksum_add(pseudo, p.subspan(20))) == 0;
  return r;
}

inline base::Bytes text_bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace velt::client::flowtest
