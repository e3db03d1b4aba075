// Validation of the configuration file's record into the RuntimeConfig.
#include <algorithm>

#include <fmt/format.h>

#include "velt/base/bytes.hpp"
#include "velt/base/debug_form.hpp"
#include "velt/base/output.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/base/text.hpp"

namespace velt::client {

namespace {

using Outcome = base::Result<void, std::string>;

// A count of D, capped so that it still converts to nanoseconds.
template <typename D>
D saturating_duration(std::uint64_t count) {
  // The cast drops the fraction, so the cap converts back to nanoseconds without overflow. For
  // seconds the cap is 9223372036, and for milliseconds 9223372036854.
  const auto max = static_cast<std::uint64_t>(
      std::chrono::duration_cast<D>(std::chrono::nanoseconds::max()).count());
  // The comparison is made on unsigned values before the cast, so a count above the signed range
  // ends at the cap instead of turning negative.
  return D(static_cast<typename D::rep>(std::min(count, max)));
}
// Inclusive upper end of the range check_pool_bounds accepts.
constexpr std::uint16_t kMaxStreamsPerConn = 256;

// The ids in configuration order for an error message: ids a and b give ["a", "b"], an empty list
// gives [].
std::string id_list(const std::vector<UpstreamConfig>& upstreams) {
  std::string out = "[";
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    if (i != 0) out += ", ";
    out += base::quoted(upstreams[i].id);
  }
  return out + "]";
}

// Compares ids byte for byte, so "Default" does not match "default".
bool has_id(const std::vector<UpstreamConfig>& upstreams, std::string_view id) {
  return std::any_of(upstreams.begin(), upstreams.end(),
                     [&](const UpstreamConfig& u) { return u.id == id; });
}

bool is_hex_digit(char c) { return base::hex_digit(c) >= 0; }

// Rule 1: the one listening address, with at most one deprecation warning.
net::SocketAddr resolve_listen_addr(const ClientConfig& c, const WarningSink& warn) {
  // `mixed_listen` wins over both deprecated keys, and the warning appears only when one of those
  // is also set.
  if (c.mixed_listen) {
    if (c.socks5_listen || c.http_proxy_listen) {
      warn("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
    }
    return *c.mixed_listen;
  }
  // Tested before `http_proxy_listen`, so with both deprecated keys set this address becomes the
  // unified port.
  if (c.socks5_listen) {
    warn(fmt::format("warn: `socks5_listen` is deprecated; using {} as the unified port. Migrate "
                     "to `mixed_listen` in the next config update.",
                     c.socks5_listen->to_string()));
    return *c.socks5_listen;
  }
  if (c.http_proxy_listen) {
    warn(fmt::format("warn: `http_proxy_listen` is deprecated; using {} as the unified port. "
                     "Migrate to `mixed_listen` in the next config update.",
                     c.http_proxy_listen->to_string()));
    return *c.http_proxy_listen;
  }
  // With no listen key at all the client listens on loopback port 1080 and gives no warning.
  return net::SocketAddr{net::IpAddr::v4(127, 0, 0, 1), 1080, 0};
}

// Rule 2.
Outcome check_unique_ids(const std::vector<UpstreamConfig>& upstreams) {
  // Holds views into the ids, so the list must not change while the set lives.
  std::set<std::string_view> seen;
  for (const auto& u : upstreams) {
    // insert reports false when an equal id is already present; ids a, b, a stop at the third
    // entry.
    if (!seen.insert(u.id).second) return base::err(fmt::format("duplicate upstream id `{}`", u.id));
  }
  return {};
}

// Rule 3: the deprecated single-upstream keys become the upstream "default".
Outcome lower_legacy_upstream(ClientConfig& c, const WarningSink& warn) {
  // With none of these three keys set, an empty list is an error. Past this rule the list
  // therefore holds at least one upstream, which resolve_default_upstream relies on.
  if (!c.server && !c.sni && !c.uuid) {
    if (c.upstreams.empty()) {
      return base::err(std::string(
          "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
          "`server`/`sni`/`uuid` fields"));
    }
    return {};
  }
  warn("warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an "
       "implicit upstream `default`.  Migrate to the [[upstreams]] array.");
  // The first missing key is the one reported: with only `uuid` set, the message asks for
  // `server`.
  if (!c.server) return base::err(std::string("legacy config: `server` is required when sni/uuid are set"));
  if (!c.sni) return base::err(std::string("legacy config: `sni` is required when server is set"));
  if (!c.uuid) return base::err(std::string("legacy config: `uuid` is required when server is set"));
  // check_unique_ids has already run on the list without the legacy entry, so this test is what
  // keeps the ids unique after the insertion below.
  if (has_id(c.upstreams, "default")) {
    return base::err(std::string(
        "config: legacy single-upstream fields are set but `default` is also declared in "
        "[[upstreams]] \u2014 drop the legacy fields"));
  }
  UpstreamConfig legacy;
  legacy.id = "default";
  legacy.server = *c.server;
  legacy.sni = *c.sni;
  legacy.uuid = *c.uuid;
  legacy.verify_cert = c.verify_cert.value_or(false);
  // The legacy upstream goes to the front: a and b become default, a, b. It counts as an ordinary
  // entry from here on, so together with even one declared upstream it makes `default_upstream`
  // mandatory.
  c.upstreams.insert(c.upstreams.begin(), std::move(legacy));
  return {};
}

// Rule 4.
base::Result<std::string, std::string> resolve_default_upstream(const ClientConfig& c) {
  // A single upstream is its own default. The list cannot be empty here, so any size other than
  // one means there is a real choice to make.
  if (!c.default_upstream) {
    if (c.upstreams.size() == 1) return c.upstreams.front().id;
    return base::err(fmt::format(
        "config: more than one upstream configured but `default_upstream` is not set.  Pick one "
        "of: {}",
        id_list(c.upstreams)));
  }
  // A name that was given is checked even when there is just one upstream.
  if (!has_id(c.upstreams, *c.default_upstream)) {
    return base::err(
        fmt::format("config: default_upstream `{}` is not in [[upstreams]]", *c.default_upstream));
  }
  return *c.default_upstream;
}

// Rule 5.
Outcome check_upstream_modes(const std::vector<UpstreamConfig>& upstreams) {
  for (const auto& u : upstreams) {
    // The masquerade domain and the key are not looked at in standard mode, so leftover values
    // there raise no error.
    if (u.mode == "standard") continue;
    if (u.mode != "reality") {
      return base::err(fmt::format(
          "upstream `{}`: unknown mode `{}`; expected \"standard\" or \"reality\"", u.id, u.mode));
    }
    if (!u.masquerade_domain || u.masquerade_domain->empty()) {
      return base::err(
          fmt::format("upstream `{}`: mode = \"reality\" requires `masquerade_domain`", u.id));
    }
    // A missing key is read as an empty one, so it fails the length test below with "got 0 chars".
    const std::string_view key =
        u.reality_public_key ? std::string_view(*u.reality_public_key) : std::string_view();
    if (key.size() != 64) {
      return base::err(fmt::format(
          "upstream `{}`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got {} "
          "chars",
          u.id, key.size()));
    }
    // Runs after the length test, so a key with a stray character and the wrong length is reported
    // for its length.
    if (!std::all_of(key.begin(), key.end(), is_hex_digit)) {
      return base::err(fmt::format("upstream `{}`: `reality_public_key` is not valid hex", u.id));
    }
  }
  return {};
}

// Rule 6.
Outcome check_pool_bounds(const ClientConfig& c) {
  if (c.pool_max_size == 0) return base::err(std::string("pool_max_size must be >= 1"));
  // Equal bounds pass: with a maximum of 4, minimums 0 to 4 are accepted.
  if (c.pool_min_size > c.pool_max_size) {
    return base::err(std::string("pool_min_size cannot exceed pool_max_size"));
  }
  // Both ends are allowed, so 1 and 256 pass while 0 and 257 fail.
  if (c.pool_max_streams_per_conn == 0 || c.pool_max_streams_per_conn > kMaxStreamsPerConn) {
    return base::err(fmt::format("pool_max_streams_per_conn must be in 1..={}", kMaxStreamsPerConn));
  }
  // With one stream per connection the reserved slot would leave none for other traffic.
  if (c.canonical_session_enabled && c.pool_max_streams_per_conn < 2) {
    return base::err(std::string(
        "canonical_session_enabled requires pool_max_streams_per_conn >= 2 because one mux slot "
        "is reserved for the canonical session"));
  }
  if (c.pool_idle_timeout_secs == 0) return base::err(std::string("pool_idle_timeout_secs must be >= 1"));
  return {};
}

// Plain ASCII ranges, independent of the locale. Quotes, slashes, control characters and the bytes
// of non-ASCII letters are all refused.
bool is_interface_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-' || c == '.';
}

// Rule 8: VPN mode needs the local DNS listener on loopback port 53, listed
// among the adapter's DNS servers. The adapter name reaches system commands,
// so it is held to a plain character set.
Outcome check_vpn_mode(const ClientConfig& c) {
  // With the `tun` section absent or disabled, none of the rules below apply, and `dns.listen` is
  // not parsed here.
  if (!c.tun || !c.tun->enabled) return {};
  const TunConfig& tun = *c.tun;
  if (!c.dns) return base::err(tun_requires_dns_error());
  const std::string& listen_text = c.dns->listen;
  const auto listen = net::parse_socket_addr(listen_text);
  if (!listen) {
    return base::err(fmt::format("config: dns.listen is not a valid socket address: {}",
                                 net::kInvalidSocketAddrSyntax));
  }
  if (listen->port != 53) {
    return base::err(fmt::format(
        "config: [tun].enabled = true requires dns.listen on port 53, got `{}`; Windows adapter "
        "DNS cannot specify a custom port",
        listen_text));
  }
  if (!listen->ip.is_loopback()) {
    return base::err(fmt::format(
        "config: [tun].enabled = true requires dns.listen on loopback, got `{}`", listen_text));
  }
  // Tested on its own because the loop below accepts an empty list, and the search after it would
  // then give a less direct message.
  if (tun.dns_servers.empty()) {
    return base::err(std::string("config: [tun].dns_servers must contain the local DNS listener IP"));
  }
  // One address outside loopback is enough to refuse the whole list.
  for (const auto& ip : tun.dns_servers) {
    if (!ip.is_loopback()) {
      return base::err(
          std::string("config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"));
    }
  }
  if (std::find(tun.dns_servers.begin(), tun.dns_servers.end(), listen->ip) == tun.dns_servers.end()) {
    return base::err(fmt::format("config: [tun].dns_servers must include dns.listen IP `{}`",
                                 listen->ip.to_string()));
  }
  // The empty test is needed because all_of is true for an empty name.
  if (tun.interface_name.empty() ||
      !std::all_of(tun.interface_name.begin(), tun.interface_name.end(), is_interface_name_char)) {
    return base::err(std::string(
        "config: [tun].interface_name must be non-empty and use only letters, digits, blanks, "
        "`_`, `-` and `.`"));
  }
  return {};
}

}  // namespace

std::chrono::milliseconds saturating_millis(std::uint64_t ms) {
  return saturating_duration<std::chrono::milliseconds>(ms);
}

std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  return saturating_duration<std::chrono::seconds>(secs);
}

// Copies of the ids in list order, so an upstream lowered from the legacy keys comes first.
std::vector<std::string> RuntimeConfig::upstream_ids() const {
  std::vector<std::string> ids;
  ids.reserve(upstreams.size());
  for (const auto& u : upstreams) ids.push_back(u.id);
  return ids;
}

void warn_to_stderr(std::string_view line) { base::err_line(line); }

std::string tun_requires_dns_error() {
  return "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally";
}

// Trimming and lowercasing come before insertion, so " Game.EXE " and "game.exe" become one entry.
// Only ASCII letters change case.
std::set<std::string> normalize_process_names(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) {
    std::string n = base::ascii_lowercase(base::trim_white_space(name));
    // A name made of blanks alone is dropped.
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

// Takes the configuration by value because the rules rewrite it and its fields are moved out at
// the end. The order matters: ids are checked before the legacy keys are lowered, and the default,
// mode and fallback rules need the list after lowering. The first failing rule ends the run,
// though warnings may already have been sent by then.
base::Result<RuntimeConfig, std::string> validate_client_config(ClientConfig c,
                                                                const WarningSink& warn) {
  RuntimeConfig rc;
  rc.mixed_listen_addr = resolve_listen_addr(c, warn);
  if (auto r = check_unique_ids(c.upstreams); !r.ok()) return base::err(std::move(r).error());
  if (auto r = lower_legacy_upstream(c, warn); !r.ok()) return base::err(std::move(r).error());
  // The result is a string of its own, so it stays valid when the settings are moved out of `c`
  // below.
  auto default_upstream = resolve_default_upstream(c);
  if (!default_upstream.ok()) return base::err(std::move(default_upstream).error());
  if (auto r = check_upstream_modes(c.upstreams); !r.ok()) return base::err(std::move(r).error());
  if (auto r = check_pool_bounds(c); !r.ok()) return base::err(std::move(r).error());
  // Comes after the lowering, so the fallback may name the implicit `default`.
  if (c.fallback_upstream && !has_id(c.upstreams, *c.fallback_upstream)) {
    return base::err(
        fmt::format("config: fallback_upstream `{}` is not in [[upstreams]]", *c.fallback_upstream));
  }
  if (auto r = check_vpn_mode(c); !r.ok()) return base::err(std::move(r).error());

  // Rule 9: normalisation and assembly.
  c.game_p2p_no_reply_packets = std::max<std::uint32_t>(c.game_p2p_no_reply_packets, 1);
  if (c.dns) c.dns->fake_ip_capacity = std::min(c.dns->fake_ip_capacity, kFakeIpRangeCapacity);
// Moves a setting into the field of the same name. The checks and the limits set on `c` above must
// come first, and a field moved here must not be read from `c` afterwards.
#define VELT_MOVE_SETTING(type, name, init, reader) rc.name = std::move(c.name);
  VELT_CLIENT_SETTINGS(VELT_MOVE_SETTING, VELT_SKIP_SETTING)
#undef VELT_MOVE_SETTING
  rc.default_upstream = std::move(default_upstream).value();
  // Zero leaves the value `rc` was created with.
  if (c.session_rotation_secs != 0) rc.session_rotation_secs = c.session_rotation_secs;
  // Zero is raised to 1 ms, and a huge count is capped rather than overflowing.
  rc.game_p2p_no_reply_timeout =
      saturating_millis(std::max<std::uint64_t>(c.game_p2p_no_reply_timeout_ms, 1));
  rc.game_p2p_suppress_ttl =
      saturating_seconds(std::max<std::uint64_t>(c.game_p2p_suppress_ttl_secs, 1));
  rc.turboplay_process_names = normalize_process_names(c.turboplay_process_names);
  return rc;
}

}  // namespace velt::client
