// Readers of the top-level record, the upstream entries and the two policy
// enumerations, and the entry point that reads a whole file.
#include <array>

#include "sections.hpp"
#include "toml_document.hpp"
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
  // Reached only when p holds a value outside the three enumerators; "balanced" is also the
  // default of the setting.
  return "balanced";
}

std::string default_upstream_mode() { return "standard"; }

// Each key is quoted by itself and joined with a comma, root first, so keys dns and mtu render as
// ["dns", "mtu"] and an empty list as []. The input field gets a fixed text in place of the
// member's content.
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

// The four required_field rows are the keys an upstream entry cannot do without. A key left out of
// a plain field row leaves the member at the default set in UpstreamConfig, such as mode
// "standard".
constexpr FieldSpec<UpstreamConfig> kUpstreamFields[] = {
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
constexpr RecordSchema<UpstreamConfig> kUpstreamSpec{"struct UpstreamConfig", kUpstreamFields};

// Both macro parameters get the same expansion, because the file may set a COPIED and a CONSUMED
// row alike. The key is the stringized member name, so renaming a member in VELT_CLIENT_SETTINGS
// also renames the key users write.
#define VELT_SETTING_FIELD(type, name, init, reader) field<&ClientConfig::name, reader>(#name),
constexpr FieldSpec<ClientConfig> kClientFields[] = {
    VELT_CLIENT_SETTINGS(VELT_SETTING_FIELD, VELT_SETTING_FIELD)};
#undef VELT_SETTING_FIELD
constexpr RecordSchema<ClientConfig> kClientSpec{"struct ClientConfig", kClientFields};

// The texts and the values are parallel arrays joined only by index: "drop" is found at 1, and
// kOversizedValues[1] is Drop. Reordering or extending one without the other maps names to the
// wrong policy.
constexpr std::array<std::string_view, 2> kOversizedTexts = {"log", "drop"};
constexpr std::array<NativeUdpOversizedPolicy, 2> kOversizedValues = {
    NativeUdpOversizedPolicy::Log, NativeUdpOversizedPolicy::Drop};
// Paired by index with kGameP2pValues in the same way: "low_ping" at 1 gives LowPing.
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

// Accepts a variant either as a plain string, "drop", or as a table with exactly one entry whose
// key is the name, { drop = {} }. The result is an index into texts, which the caller uses on its
// own array of values.
ReadResult<std::size_t> read_variant_index(const Value& v,
                                           std::span<const std::string_view> texts) {
  // The match is exact, so "Drop" is not "drop". The span is a parameter because the error should
  // point at the string in one form and at the key in the other.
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
  // The name is looked up before its value is examined, so an unknown name is the error reported
  // even when the value is wrong too.
  auto index = find(entry.key, entry.key_span);
  if (!index.ok()) return index;
  // The variants carry no data, so the value must be an empty table or an empty array. { drop = 1
  // } fails with "expected table, found integer".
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
  // The index is always in range, since it comes from kOversizedTexts, which has as many elements
  // as this array.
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

// Works in two stages, syntax first and then the root record, and stops at the first failure.
// Errors of both stages have the same type and go through the same conversion.
base::Result<ClientConfig, ConfigReadError> parse_client_config(std::string_view text) {
  // The error takes its own copy of the whole text, so it stays usable after the caller's buffer
  // behind the view is gone, and its span still indexes that copy.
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
