// Readers of the top-level record, the upstream entries and the two policy
// enumerations, and the entry point that reads a whole file.
#include <array>

#include "config/sections.hpp"
#include "config/toml_document.hpp"
#include "velt/base/debug_form.hpp"

#include <fmt/format.h>

namespace velt::client {

std::string_view policy_text(NativeUdpOversizedPolicy p) {
  return p == NativeUdpOversizedPolicy::Drop ? "drop" : "log";
}

std::string_view policy_text(GameP2pFallbackPolicy p) {
  switch (p) {
    case GameP2pFallbackPolicy::Balanced: return "balanced";
    case GameP2pFallbackPolicy::LowPing: return "low_ping";
    case GameP2pFallbackPolicy::Privacy: return "privacy";
  }
  return "balanced";
}

std::string default_upstream_mode() { return "standard"; }

std::string ConfigReadError::debug() const {
  std::string keys_text = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) keys_text += ", ";
    keys_text += base::quoted(keys[i]);
  }
  keys_text += "]";
  return base::DebugRecord("Error")
      .field_str("message", message)
      .field("input", base::quoted("<configuration text omitted>"))
      .field("keys", keys_text)
      .field("span", fmt::format("Some({}..{})", span_start, span_end))
      .finish();
}

namespace config {

namespace {

constexpr std::array<std::string_view, 9> kUpstreamNames = {
    "id",   "server",            "sni",
    "uuid", "verify_cert",       "mode",
    "masquerade_domain", "reality_public_key", "trusted_cert_der_path"};
constexpr std::array<FieldSpec<UpstreamConfig>, 9> kUpstreamFields = {
    required_field<&UpstreamConfig::id, read_string>("id"),
    required_field<&UpstreamConfig::server, read_string>("server"),
    required_field<&UpstreamConfig::sni, read_string>("sni"),
    required_field<&UpstreamConfig::uuid, read_string>("uuid"),
    field<&UpstreamConfig::verify_cert, read_bool>("verify_cert"),
    field<&UpstreamConfig::mode, read_string>("mode"),
    field<&UpstreamConfig::masquerade_domain, read_string>("masquerade_domain"),
    field<&UpstreamConfig::reality_public_key, read_string>("reality_public_key"),
    field<&UpstreamConfig::trusted_cert_der_path, read_path>("trusted_cert_der_path"),
};
constexpr RecordSchema<UpstreamConfig> kUpstreamSpec{
    "struct UpstreamConfig", "struct UpstreamConfig with 9 elements", kUpstreamFields,
    kUpstreamNames};

constexpr std::array<std::string_view, 35> kClientNames = {
    "mixed_listen",
    "socks5_listen",
    "http_proxy_listen",
    "server",
    "sni",
    "uuid",
    "verify_cert",
    "default_upstream",
    "fallback_upstream",
    "upstreams",
    "zero_rtt_max",
    "pool_min_size",
    "pool_max_size",
    "pool_max_streams_per_conn",
    "pool_idle_timeout_secs",
    "session_rotation_secs",
    "block_udp_443_quic",
    "native_udp_enabled",
    "canonical_session_enabled",
    "native_udp_max_payload",
    "native_udp_oversized_policy",
    "game_p2p_fallback_policy",
    "game_p2p_no_reply_packets",
    "game_p2p_no_reply_timeout_ms",
    "game_p2p_suppress_ttl_secs",
    "game_services_direct_by_default",
    "turboplay_requires_explicit_opt_in",
    "native_udp_game_realtime_enabled",
    "game_realtime_udp_over_tunnel",
    "native_udp_duplicate_realtime",
    "turboplay_process_names",
    "gpu_offload_experimental",
    "routing",
    "dns",
    "tun",
};
using C = ClientConfig;
constexpr std::array<FieldSpec<ClientConfig>, 35> kClientFields = {
    field<&C::mixed_listen, read_socket_addr>(kClientNames[0]),
    field<&C::socks5_listen, read_socket_addr>(kClientNames[1]),
    field<&C::http_proxy_listen, read_socket_addr>(kClientNames[2]),
    field<&C::server, read_string>(kClientNames[3]),
    field<&C::sni, read_string>(kClientNames[4]),
    field<&C::uuid, read_string>(kClientNames[5]),
    field<&C::verify_cert, read_bool>(kClientNames[6]),
    field<&C::default_upstream, read_string>(kClientNames[7]),
    field<&C::fallback_upstream, read_string>(kClientNames[8]),
    field<&C::upstreams, read_list<read_upstream_config>>(kClientNames[9]),
    field<&C::zero_rtt_max, read_usize>(kClientNames[10]),
    field<&C::pool_min_size, read_usize>(kClientNames[11]),
    field<&C::pool_max_size, read_usize>(kClientNames[12]),
    field<&C::pool_max_streams_per_conn, read_u16>(kClientNames[13]),
    field<&C::pool_idle_timeout_secs, read_u64>(kClientNames[14]),
    field<&C::session_rotation_secs, read_u64>(kClientNames[15]),
    field<&C::block_udp_443_quic, read_bool>(kClientNames[16]),
    field<&C::native_udp_enabled, read_bool>(kClientNames[17]),
    field<&C::canonical_session_enabled, read_bool>(kClientNames[18]),
    field<&C::native_udp_max_payload, read_usize>(kClientNames[19]),
    field<&C::native_udp_oversized_policy, read_native_udp_oversized_policy>(kClientNames[20]),
    field<&C::game_p2p_fallback_policy, read_game_p2p_fallback_policy>(kClientNames[21]),
    field<&C::game_p2p_no_reply_packets, read_u32>(kClientNames[22]),
    field<&C::game_p2p_no_reply_timeout_ms, read_u64>(kClientNames[23]),
    field<&C::game_p2p_suppress_ttl_secs, read_u64>(kClientNames[24]),
    field<&C::game_services_direct_by_default, read_bool>(kClientNames[25]),
    field<&C::turboplay_requires_explicit_opt_in, read_bool>(kClientNames[26]),
    field<&C::native_udp_game_realtime_enabled, read_bool>(kClientNames[27]),
    field<&C::game_realtime_udp_over_tunnel, read_bool>(kClientNames[28]),
    field<&C::native_udp_duplicate_realtime, read_bool>(kClientNames[29]),
    field<&C::turboplay_process_names, read_list<read_string>>(kClientNames[30]),
    field<&C::gpu_offload_experimental, read_bool>(kClientNames[31]),
    field<&C::routing, read_routing_config>(kClientNames[32]),
    field<&C::dns, read_dns_config>(kClientNames[33]),
    field<&C::tun, read_tun_config>(kClientNames[34]),
};
constexpr RecordSchema<ClientConfig> kClientSpec{
    "struct ClientConfig", "struct ClientConfig with 35 elements", kClientFields, kClientNames};

constexpr std::array<std::string_view, 2> kOversizedTexts = {"log", "drop"};
constexpr std::array<NativeUdpOversizedPolicy, 2> kOversizedValues = {
    NativeUdpOversizedPolicy::Log, NativeUdpOversizedPolicy::Drop};
constexpr std::array<std::string_view, 3> kGameP2pTexts = {"balanced", "low_ping", "privacy"};
constexpr std::array<GameP2pFallbackPolicy, 3> kGameP2pValues = {
    GameP2pFallbackPolicy::Balanced, GameP2pFallbackPolicy::LowPing,
    GameP2pFallbackPolicy::Privacy};

// The TOML type name used when the one entry of a variant table holds a scalar.
std::string_view toml_type_name(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Null: return "null";
    case ValueKind::Array: return "array";
    case ValueKind::Table: return "table";
  }
  return "table";
}

}  // namespace

ReadResult<std::size_t> read_variant_index(const Value& v,
                                           std::span<const std::string_view> texts) {
  const auto find = [&](std::string_view text, Span span) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return base::err(unknown_variant(text, texts, span));
  };
  if (v.kind == ValueKind::String) return find(v.text, v.span);
  if (v.kind != ValueKind::Table) return base::err(custom_error("wanted string or table", v.span));
  if (v.entries.empty()) {
    return base::err(custom_error("wanted exactly 1 element, found 0 elements", v.span));
  }
  if (v.entries.size() > 1) {
    return base::err(custom_error("wanted exactly 1 element, more than 1 element", v.span));
  }
  const Entry& entry = v.entries.front();
  auto index = find(entry.key, entry.key_span);
  if (!index.ok()) return index;
  const Value& unit = entry.value;
  if (unit.kind == ValueKind::Table) {
    if (!unit.entries.empty()) return base::err(custom_error("expected empty table", unit.span));
  } else if (unit.kind == ValueKind::Array) {
    if (!unit.items.empty()) return base::err(custom_error("expected empty array", unit.span));
  } else {
    return base::err(
        custom_error(fmt::format("expected table, found {}", toml_type_name(unit)), unit.span));
  }
  return index;
}

ReadResult<NativeUdpOversizedPolicy> read_native_udp_oversized_policy(const Value& v) {
  auto i = read_variant_index(v, kOversizedTexts);
  if (!i.ok()) return base::err(std::move(i).error());
  return kOversizedValues[i.value()];
}

ReadResult<GameP2pFallbackPolicy> read_game_p2p_fallback_policy(const Value& v) {
  auto i = read_variant_index(v, kGameP2pTexts);
  if (!i.ok()) return base::err(std::move(i).error());
  return kGameP2pValues[i.value()];
}

ReadResult<UpstreamConfig> read_upstream_config(const Value& v) {
  return read_record(v, kUpstreamSpec);
}

ReadResult<ClientConfig> read_client_config(const Value& v) { return read_record(v, kClientSpec); }

}  // namespace config

base::Result<ClientConfig, ConfigReadError> parse_client_config(std::string_view text) {
  const auto to_error = [&](config::ReadError e) {
    return base::err(ConfigReadError{std::move(e.message), std::string(text), std::move(e.keys),
                                     e.span.start, e.span.end});
  };
  auto doc = config::parse_toml_document(text);
  if (!doc.ok()) return to_error(std::move(doc).error());
  auto cfg = config::read_client_config(doc.value());
  if (!cfg.ok()) return to_error(std::move(cfg).error());
  return std::move(cfg).value();
}

}  // namespace velt::client
