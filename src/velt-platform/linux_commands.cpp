// The Linux vocabulary: iproute2 equivalents of the Windows route, address
// and listing commands. DNS servers and network profiles have no per-link
// system setting here, so those steps run no command.
//
// Every route the client adds (IPv4 routes and the IPv6 black holes) carries
// its own routing protocol number (`proto`), so that the stale-route clean-up
// of a later start finds what a client killed outright left behind, host
// routes through the gateway included, and nothing that another program made.

#include <string>
#include <string_view>
#include <vector>

#include "listing_text.hpp"
#include "velt/base/text.hpp"
#include "velt/platform/system_commands.hpp"

namespace velt::platform {
namespace {

Command ip(std::vector<std::string> args) { return Command{"ip", std::move(args)}; }

std::string_view verb(RouteChange change) { return change == RouteChange::Add ? "add" : "del"; }

// Unassigned in the iproute2 protocol table, so `ip route` shows it as this
// number.
constexpr std::string_view kRouteProto = "118";

// An added route carries the protocol; a deletion names none, so it matches
// the route whoever made it.
std::vector<std::string> route_args(RouteChange change, std::vector<std::string> args) {
  args.insert(args.begin(), {"-4", "route", std::string(verb(change))});
  if (change == RouteChange::Add) {
    args.push_back("proto");
    args.push_back(std::string(kRouteProto));
  }
  args.push_back("metric");
  args.push_back("1");
  return args;
}

// The value after `key` in an `ip route` line, or empty.
std::string_view field_after(const std::vector<std::string_view>& f, std::string_view key) {
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == key) return f[i + 1];
  }
  return {};
}

class LinuxCommands final : public SystemCommands {
 public:
  Command route(RouteChange change, const Ipv4RouteTarget& t, std::string_view gateway) const override {
    return ip(route_args(change, {t.dest + "/" + std::to_string(t.prefix_len), "via", std::string(gateway)}));
  }

  std::string route_interface(const InterfaceRef& ref) const override { return ref.alias; }

  Command onlink_route(RouteChange change, std::string_view prefix, std::string_view interface) const override {
    return ip(route_args(change, {std::string(prefix), "dev", std::string(interface)}));
  }

  Command set_address(const InterfaceRef& ref, bool, const asio::ip::address_v4& address,
                      std::uint8_t prefix_len) const override {
    return ip({"-4", "addr", "replace", address.to_string() + "/" + std::to_string(prefix_len), "dev", ref.alias});
  }

  std::optional<Command> set_dns(const InterfaceRef&, bool, const asio::ip::address&, bool) const override {
    return std::nullopt;
  }

  std::optional<Command> network_profile(const InterfaceRef&) const override { return std::nullopt; }

  Command ipv6_blackhole(RouteChange change, std::string_view prefix) const override {
    std::vector<std::string> args = {"-6", "route", std::string(verb(change)), "blackhole", std::string(prefix)};
    if (change == RouteChange::Add) args.insert(args.end(), {"proto", std::string(kRouteProto)});
    args.insert(args.end(), {"metric", "1"});
    return ip(std::move(args));
  }

  Command list_interfaces() const override { return ip({"-o", "link", "show"}); }

  std::optional<InterfaceRef> find_interface(std::string_view listing, std::string_view name) const override {
    // "7: velt0: <POINTOPOINT,...> mtu 1420 ..." or "3: p0@p1: <...>".
    for (std::string_view line : detail::listing_lines(listing)) {
      const auto f = detail::listing_fields(line);
      if (f.size() < 2 || f[0].size() < 2 || f[0].back() != ':' || f[1].back() != ':') continue;
      std::string_view dev = f[1].substr(0, f[1].size() - 1);
      dev = dev.substr(0, dev.find('@'));
      if (dev != name) continue;
      return InterfaceRef{std::string(f[0].substr(0, f[0].size() - 1)), std::string(dev)};
    }
    return std::nullopt;
  }

  Command list_default_routes() const override { return ip({"-4", "route", "show", "default"}); }

  std::optional<asio::ip::address_v4> find_gateway(std::string_view listing) const override {
    // "default via 192.0.2.1 dev p0 proto static metric 100"
    const std::string text = base::utf8_lossy(listing);
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      if (f.empty() || f[0] != "default") continue;
      const auto gw = parse_dotted_ipv4(field_after(f, "via"));
      if (!gw || gw->to_uint() == 0 || gw->to_bytes()[0] == 127) continue;
      return gw;
    }
    return std::nullopt;
  }

  Command list_routes() const override { return ip({"-4", "route", "show"}); }

  std::optional<Command> list_ipv6_routes() const override { return ip({"-6", "route", "show"}); }

  std::vector<std::string> find_stale_ipv6_blackholes(std::string_view listing) const override {
    // "blackhole ::/1 dev lo proto 118 metric 1 pref medium"
    std::vector<std::string> found;
    const std::string text = base::utf8_lossy(listing);
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      if (f.size() < 2 || f[0] != "blackhole" || (f[1] != "::/1" && f[1] != "8000::/1")) continue;
      if (field_after(f, "proto") == kRouteProto) found.emplace_back(f[1]);
    }
    return found;
  }

  std::vector<StaleRoute> find_stale_routes(std::string_view listing, const asio::ip::address_v4& adapter,
                                            std::string_view interface_name) const override {
    std::vector<StaleRoute> found;
    const std::string text = base::utf8_lossy(listing);
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      if (f.empty()) continue;
      if (field_after(f, "proto") == kRouteProto && f[0] != "0.0.0.0/1" && f[0] != "128.0.0.0/1") {
        // A server, bypass or host route of an earlier run ("192.0.2.7 via
        // ..." for a host route).
        const auto gw = parse_dotted_ipv4(field_after(f, "via"));
        if (!gw) continue;
        const std::string prefix = f[0].find('/') == std::string_view::npos ? std::string(f[0]) + "/32"
                                                                              : std::string(f[0]);
        found.push_back({prefix, gw->to_string()});
        continue;
      }
      if (f[0] != "0.0.0.0/1" && f[0] != "128.0.0.0/1") continue;
      const bool on_our_device = !interface_name.empty() && field_after(f, "dev") == interface_name;
      const std::string_view via = field_after(f, "via");
      if (via.empty()) {
        if (on_our_device) found.push_back({std::string(f[0]), "0.0.0.0"});
        continue;
      }
      const auto gw = parse_dotted_ipv4(via);
      if (gw && (*gw == adapter || on_our_device)) found.push_back({std::string(f[0]), gw->to_string()});
    }
    return found;
  }
};

}  // namespace

const SystemCommands& linux_commands() {
  static const LinuxCommands commands;
  return commands;
}

}  // namespace velt::platform
