// The Windows vocabulary: route.exe, netsh.exe and powershell.exe command
// lines and the parsers of `route PRINT` output. Pure text, so it is built
// and checked on every host.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "listing_text.hpp"
#include "velt/base/text.hpp"
#include "velt/platform/system_commands.hpp"

namespace velt::platform {
namespace {

constexpr std::string_view kRoute = "route.exe";
constexpr std::string_view kNetsh = "netsh.exe";
constexpr std::string_view kPowerShell = "powershell.exe";

constexpr std::string_view kProfileScript =
    "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias {} -ErrorAction "
    "SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory Private -ErrorAction "
    "SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";

// Lower case of one code point for the scripts interface names are written
// in (Latin, Greek, Cyrillic, Armenian, full-width Latin).
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x460 && c <= 0x4BF) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case of valid UTF-8 text.
std::string unicode_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    append_utf8(out, lower_code_point(c));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string name_argument(const InterfaceRef& ref, bool by_alias) {
  if (!by_alias) return fmt::format("name={}", ref.index);
  std::string alias = ref.alias;
  alias.erase(std::remove(alias.begin(), alias.end(), '"'), alias.end());
  return "name=\"" + alias + "\"";
}

Command netsh(std::vector<std::string> args) { return Command{std::string(kNetsh), std::move(args)}; }

class WindowsCommands final : public SystemCommands {
 public:
  Command route(RouteChange change, const Ipv4RouteTarget& t, std::string_view gateway) const override {
    if (change == RouteChange::Add) {
      return Command{std::string(kRoute), {"add", t.dest, "mask", t.mask, std::string(gateway), "metric", "1"}};
    }
    return Command{std::string(kRoute), {"delete", t.dest, "mask", t.mask, std::string(gateway)}};
  }

  std::string route_interface(const InterfaceRef& ref) const override { return ref.index; }

  Command onlink_route(RouteChange change, std::string_view prefix, std::string_view interface) const override {
    const std::string p = "prefix=" + std::string(prefix);
    const std::string i = "interface=" + std::string(interface);
    if (change == RouteChange::Add) {
      return netsh({"interface", "ipv4", "add", "route", p, i, "nexthop=0.0.0.0", "metric=1", "store=active"});
    }
    return netsh({"interface", "ipv4", "delete", "route", p, i, "nexthop=0.0.0.0", "store=active"});
  }

  Command set_address(const InterfaceRef& ref, bool by_alias, const asio::ip::address_v4& address,
                      std::uint8_t prefix_len) const override {
    return netsh({"interface", "ip", "set", "address", name_argument(ref, by_alias), "static", address.to_string(),
                  dotted_mask(prefix_len)});
  }

  std::optional<Command> set_dns(const InterfaceRef& ref, bool by_alias, const asio::ip::address& server,
                                 bool primary) const override {
    if (primary) return netsh({"interface", "ip", "set", "dns", name_argument(ref, by_alias), "static", server.to_string()});
    return netsh({"interface", "ip", "add", "dns", name_argument(ref, by_alias), server.to_string(), "index=2"});
  }

  std::optional<Command> network_profile(const InterfaceRef& ref) const override {
    std::string script(kProfileScript);
    const auto at = script.find("{}");
    script.replace(at, 2, powershell_single_quoted(ref.alias));
    return Command{std::string(kPowerShell), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script}};
  }

  Command ipv6_blackhole(RouteChange change, std::string_view prefix) const override {
    // Interface 1 is the system's loopback interface.
    if (change == RouteChange::Add) {
      return netsh({"interface", "ipv6", "add", "route", std::string(prefix), "1", "metric=1", "store=active"});
    }
    return netsh({"interface", "ipv6", "delete", "route", std::string(prefix), "1"});
  }

  Command list_interfaces() const override { return Command{std::string(kRoute), {"PRINT", "-4"}}; }

  // The first interface whose listed text holds `name` (case-insensitive).
  // The listed text is the adapter's description, which is not what netsh
  // and PowerShell take as a name: the reference carries the index listed
  // and the name as configured.
  std::optional<InterfaceRef> find_interface(std::string_view listing, std::string_view name) const override {
    const std::string text = base::utf8_lossy(listing);
    const std::string wanted = unicode_lowercase(name);
    for (std::string_view line : detail::listing_lines(text)) {
      line = base::trim_start_white_space(line);
      std::size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits == 0) continue;
      const std::string_view rest = line.substr(digits);
      if (rest.substr(0, 3) != "...") continue;
      if (unicode_lowercase(rest).find(wanted) == std::string::npos) continue;
      return InterfaceRef{std::string(line.substr(0, digits)), std::string(name)};
    }
    return std::nullopt;
  }

  Command list_default_routes() const override { return Command{std::string(kRoute), {"PRINT", "0.0.0.0"}}; }

  std::optional<asio::ip::address_v4> find_gateway(std::string_view listing) const override {
    const std::string text = base::utf8_lossy(listing);
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      if (f.size() < 3 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
      const auto gw = parse_dotted_ipv4(f[2]);
      if (!gw || gw->to_uint() == 0 || gw->to_bytes()[0] == 127) continue;
      return gw;
    }
    return std::nullopt;
  }

  Command list_routes() const override { return list_interfaces(); }

  // The active store outlives the process until the next restart, so a
  // black hole of a run that ended without its release keeps IPv6 cut off.
  std::optional<Command> list_ipv6_routes() const override {
    return netsh({"interface", "ipv6", "show", "route"});
  }

  // Rows of the listing read by columns: publish, type, metric, prefix,
  // interface index, interface name. The first two are words of the display
  // language, so a row is known by what follows them: a metric, one of the
  // two halves and interface 1 (the loopback interface the black holes are
  // added on). Nothing else routes those halves into the loopback interface.
  std::vector<std::string> find_stale_ipv6_blackholes(std::string_view listing) const override {
    const std::string text = base::utf8_lossy(listing);
    std::vector<std::string> found;
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      for (std::size_t i = 1; i + 1 < f.size(); ++i) {
        if (f[i] != "::/1" && f[i] != "8000::/1") continue;
        const std::string_view metric = f[i - 1];
        const bool numeric = !metric.empty() && std::all_of(metric.begin(), metric.end(),
                                                            [](char c) { return c >= '0' && c <= '9'; });
        if (numeric && f[i + 1] == "1" &&
            std::find(found.begin(), found.end(), f[i]) == found.end()) {
          found.emplace_back(f[i]);
        }
        break;
      }
    }
    return found;
  }

  // Rows of the active-route table read by columns: destination, mask,
  // gateway, interface address, metric. The gateway column is an address or
  // the display language's word(s) for an on-link route ("On-link",
  // "Auf Verbindung", ...), so it is whatever lies between the mask and the
  // interface address: one address is a gateway, anything else is on-link.
  // Rows with fewer columns (the persistent-route table) are skipped.
  std::vector<StaleRoute> find_stale_routes(std::string_view listing, const asio::ip::address_v4& adapter,
                                            std::string_view) const override {
    const std::string text = base::utf8_lossy(listing);
    std::vector<StaleRoute> found;
    const auto half_mask = asio::ip::address_v4(0x80000000u);
    for (std::string_view line : detail::listing_lines(text)) {
      const auto f = detail::listing_fields(line);
      if (f.size() < 5) continue;
      const auto dest = parse_dotted_ipv4(f[0]);
      const auto mask = parse_dotted_ipv4(f[1]);
      const auto iface = parse_dotted_ipv4(f[f.size() - 2]);
      const std::string_view metric = f.back();
      if (!dest || !mask || !iface || metric.empty() ||
          !std::all_of(metric.begin(), metric.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const auto gw = f.size() == 5 ? parse_dotted_ipv4(f[2]) : std::nullopt;
      if (*mask != half_mask) continue;
      std::string prefix;
      if (dest->to_uint() == 0) {
        prefix = "0.0.0.0/1";
      } else if (dest->to_uint() == 0x80000000u) {
        prefix = "128.0.0.0/1";
      } else {
        continue;
      }
      if (!gw) {
        if (*iface == adapter) found.push_back({prefix, "0.0.0.0"});
      } else if (*gw == adapter || *iface == adapter) {
        found.push_back({prefix, gw->to_string()});
      }
    }
    return found;
  }
};

}  // namespace

const SystemCommands& windows_commands() {
  static const WindowsCommands commands;
  return commands;
}

}  // namespace velt::platform
