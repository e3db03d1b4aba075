#pragma once
// The client configuration file as read (before validation): the top-level
// record, the upstream entries, the two policy enumerations and the optional
// `[dns]` and `[tun]` sections. Missing keys hold the defaults below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/result.hpp"
#include "velt/net/ip_text.hpp"
#include "velt/routing/routing_config.hpp"

namespace velt::client {

enum class NativeUdpOversizedPolicy : std::uint8_t { Log, Drop };
enum class GameP2pFallbackPolicy : std::uint8_t { Balanced, LowPing, Privacy };

// "log", "drop"; "balanced", "low_ping", "privacy".
std::string_view policy_text(NativeUdpOversizedPolicy p);
std::string_view policy_text(GameP2pFallbackPolicy p);

// The mode of an upstream entry when the file gives none.
std::string default_upstream_mode();

struct UpstreamConfig {
  std::string id;
  std::string server;
  std::string sni;
  std::string uuid;
  bool verify_cert = false;
  std::string mode = default_upstream_mode();
  std::optional<std::string> masquerade_domain;
  std::optional<std::string> reality_public_key;
  std::optional<std::filesystem::path> trusted_cert_der_path;
  // Never read from the file; filled by start-up with the resolved addresses.
  std::vector<net::SocketAddr> pinned_addrs;

  // A field-by-field deep copy (the record is copyable; this names the copy).
  UpstreamConfig clone() const { return *this; }
  bool operator==(const UpstreamConfig&) const = default;
};

struct DnsConfig {
  std::string listen = "127.0.0.1:5353";
  std::optional<std::string> upstream_direct;
  std::optional<std::string> upstream_proxy;
  std::uint64_t fake_ip_capacity = 65536;
  std::uint32_t fake_ip_ttl_secs = 30;
  bool fake_direct = false;
  bool split_direct_real_dns = false;
  std::vector<std::string> geo_local_suffixes;
  std::optional<std::string> upstream_geo_local;

  bool operator==(const DnsConfig&) const = default;
};

struct TunConfig {
  bool enabled = false;
  std::string interface_name = "Tidewater";
  std::string address = "10.7.0.2/24";
  std::uint16_t mtu = 0;
  std::vector<std::string> bypass_routes;
  std::vector<net::IpAddr> dns_servers{net::IpAddr::v4(127, 0, 0, 1)};
  bool split_direct = false;

  bool operator==(const TunConfig&) const = default;
};

// The settings of the top-level record, in the file's order (which is also
// the order of the positional form). Each row gives the member's type, its
// key, its default and the reader of its value; this list is the only place
// a top-level setting is written. The row's macro says what validation does
// with it:
//  - COPIED: carried into the RuntimeConfig under the same name and type
//    (validation may check or adjust it first);
//  - CONSUMED: used by validation, which gives the RuntimeConfig its own
//    form of it, if any.
#define VELT_CLIENT_SETTINGS(COPIED, CONSUMED)                                                 \
  CONSUMED(std::optional<net::SocketAddr>, mixed_listen, {}, read_socket_addr)                 \
  CONSUMED(std::optional<net::SocketAddr>, socks5_listen, {}, read_socket_addr)                \
  CONSUMED(std::optional<net::SocketAddr>, http_proxy_listen, {}, read_socket_addr)            \
  CONSUMED(std::optional<std::string>, server, {}, read_string)                                \
  CONSUMED(std::optional<std::string>, sni, {}, read_string)                                   \
  CONSUMED(std::optional<std::string>, uuid, {}, read_string)                                  \
  CONSUMED(std::optional<bool>, verify_cert, {}, read_bool)                                    \
  CONSUMED(std::optional<std::string>, default_upstream, {}, read_string)                      \
  COPIED(std::optional<std::string>, fallback_upstream, {}, read_string)                       \
  COPIED(std::vector<UpstreamConfig>, upstreams, {}, read_list<read_upstream_config>)          \
  COPIED(std::uint64_t, zero_rtt_max, 1024, read_usize)                                        \
  COPIED(std::uint64_t, pool_min_size, 1, read_usize)                                          \
  COPIED(std::uint64_t, pool_max_size, 4, read_usize)                                          \
  COPIED(std::uint16_t, pool_max_streams_per_conn, 8, read_u16)                                \
  COPIED(std::uint64_t, pool_idle_timeout_secs, 90, read_u64)                                  \
  CONSUMED(std::uint64_t, session_rotation_secs, 0, read_u64)                                  \
  COPIED(bool, block_udp_443_quic, false, read_bool)                                           \
  COPIED(bool, native_udp_enabled, false, read_bool)                                           \
  COPIED(bool, canonical_session_enabled, false, read_bool)                                    \
  COPIED(std::uint64_t, native_udp_max_payload, 1200, read_usize)                              \
  COPIED(NativeUdpOversizedPolicy, native_udp_oversized_policy, NativeUdpOversizedPolicy::Log,  \
         read_native_udp_oversized_policy)                                                     \
  COPIED(GameP2pFallbackPolicy, game_p2p_fallback_policy, GameP2pFallbackPolicy::Balanced,     \
         read_game_p2p_fallback_policy)                                                        \
  COPIED(std::uint32_t, game_p2p_no_reply_packets, 3, read_u32)                                \
  CONSUMED(std::uint64_t, game_p2p_no_reply_timeout_ms, 2500, read_u64)                        \
  CONSUMED(std::uint64_t, game_p2p_suppress_ttl_secs, 60, read_u64)                            \
  COPIED(bool, game_services_direct_by_default, true, read_bool)                               \
  COPIED(bool, turboplay_requires_explicit_opt_in, true, read_bool)                            \
  COPIED(bool, native_udp_game_realtime_enabled, false, read_bool)                             \
  COPIED(bool, game_realtime_udp_over_tunnel, false, read_bool)                                \
  COPIED(bool, native_udp_duplicate_realtime, false, read_bool)                                \
  CONSUMED(std::vector<std::string>, turboplay_process_names, {}, read_list<read_string>)      \
  COPIED(bool, gpu_offload_experimental, false, read_bool)                                     \
  COPIED(std::optional<routing::RoutingConfig>, routing, {}, read_routing_config)              \
  COPIED(std::optional<DnsConfig>, dns, {}, read_dns_config)                                   \
  COPIED(std::optional<TunConfig>, tun, {}, read_tun_config)

// Declares a setting as a member with its default.
#define VELT_DECLARE_SETTING(type, name, init, reader) type name = init;
// Expands to nothing: for the rows a record does not hold.
#define VELT_SKIP_SETTING(type, name, init, reader)

struct ClientConfig {
  VELT_CLIENT_SETTINGS(VELT_DECLARE_SETTING, VELT_DECLARE_SETTING)

  bool operator==(const ClientConfig&) const = default;
};

// A failure to read the configuration file: the TOML syntax error or the
// first record-reader fault, with the key path (root first) and the byte
// range of the item at fault in `input`.
struct ConfigReadError {
  std::string message;
  std::string input;
  std::vector<std::string> keys;
  std::size_t span_start = 0;
  std::size_t span_end = 0;

  // `Error { message: "..", input: "<configuration text omitted>",
  // keys: ["a", "b"], span: Some(3..5) }`. The input is never printed: the
  // file holds the client's credential.
  std::string debug() const;
};

// Parses the whole file text as one TOML document and reads the root table.
base::Result<ClientConfig, ConfigReadError> parse_client_config(std::string_view text);

}  // namespace velt::client
