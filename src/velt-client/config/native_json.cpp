// Reading and checking the native JSON configuration.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json_document.hpp"
#include "record_reader.hpp"
#include "velt/base/debug_form.hpp"
#include "velt/base/text.hpp"
#include "velt/client/config/native_json_config.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::client {

// The message passes through base::quoted while line and column are printed as plain numbers.
std::string JsonReadError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", base::quoted(message), line, column);
}

namespace config {
namespace {

// The order here is part of the format: a server written as a JSON array is matched to these
// fields by position, and absent keys are reported in this order. The readers check kind and
// integer width only, so an id of -5 or a port of 0 passes here and is refused later by
// validate_native_json.
constexpr FieldSpec<VeltNativeJsonServer> kServerFields[] = {
    required_field<&VeltNativeJsonServer::id, read_i64>("id"),
    required_field<&VeltNativeJsonServer::node_id, read_string>("node_id"),
    required_field<&VeltNativeJsonServer::host, read_string>("host"),
    required_field<&VeltNativeJsonServer::port, read_u16>("port"),
    required_field<&VeltNativeJsonServer::transport, read_string>("transport"),
};
// The final true sets refuse_extra_elements: a sixth element in the array form fails with
// "trailing characters" at that element. The text before it goes into messages such as "invalid
// length 3, expected struct VeltNativeJsonServer with 5 elements".
constexpr RecordSchema<VeltNativeJsonServer> kServerSpec{
    "struct VeltNativeJsonServer", kServerFields, true};

// host stays plain text at this stage; validate_mixed_inbound_host parses it as an address
// afterwards.
constexpr FieldSpec<VeltNativeJsonMixedInbound> kInboundFields[] = {
    required_field<&VeltNativeJsonMixedInbound::host, read_string>("host"),
    required_field<&VeltNativeJsonMixedInbound::port, read_u16>("port"),
};
constexpr RecordSchema<VeltNativeJsonMixedInbound> kInboundSpec{
    "struct VeltNativeJsonMixedInbound", kInboundFields, true};

// read_with takes kInboundSpec by reference as a template argument, so the inner schema must be
// defined before the table that names it. This is why the tables run from the innermost record out
// to the root.
constexpr FieldSpec<VeltNativeJsonClient> kClientFields[] = {
    required_field<&VeltNativeJsonClient::mode, read_string>("mode"),
    required_field<&VeltNativeJsonClient::mixed_inbound, read_with<kInboundSpec>>("mixed_inbound"),
};
constexpr RecordSchema<VeltNativeJsonClient> kClientSpec{
    "struct VeltNativeJsonClient", kClientFields, true};

using P = VeltNativeJsonParentalPolicy;
// All seven keys must be present even when enabled is false; empty arrays satisfy the list fields.
constexpr FieldSpec<P> kParentalFields[] = {
    required_field<&P::enabled, read_bool>("enabled"),
    required_field<&P::profile, read_string>("profile"),
    required_field<&P::block_categories, read_list<read_string>>("block_categories"),
    required_field<&P::allowed_domains, read_list<read_string>>("allowed_domains"),
    required_field<&P::blocked_domains, read_list<read_string>>("blocked_domains"),
    required_field<&P::safe_search, read_bool>("safe_search"),
    required_field<&P::youtube_restricted, read_bool>("youtube_restricted"),
};
constexpr RecordSchema<P> kParentalSpec{"struct VeltNativeJsonParentalPolicy", kParentalFields, true};

constexpr FieldSpec<VeltNativeJsonPolicy> kPolicyFields[] = {
    required_field<&VeltNativeJsonPolicy::parental_control, read_with<kParentalSpec>>(
        "parental_control"),
};
constexpr RecordSchema<VeltNativeJsonPolicy> kPolicySpec{
    "struct VeltNativeJsonPolicy", kPolicyFields, true};

// server_id uses the same reader as the id in kServerFields, so validate_native_json can compare
// the two directly.
constexpr FieldSpec<VeltNativeJsonCredentials> kCredentialFields[] = {
    required_field<&VeltNativeJsonCredentials::source, read_string>("source"),
    required_field<&VeltNativeJsonCredentials::endpoint, read_string>("endpoint"),
    required_field<&VeltNativeJsonCredentials::server_id, read_i64>("server_id"),
};
constexpr RecordSchema<VeltNativeJsonCredentials> kCredentialSpec{
    "struct VeltNativeJsonCredentials", kCredentialFields, true};

using R = VeltNativeJsonConfig;
// A version of 256 does not fit read_u8 and fails with a text position, while 2 reads well and is
// refused by validate_native_json. As the whole record is read first, an unknown key is reported
// before an unsupported version.
constexpr FieldSpec<R> kRootFields[] = {
    required_field<&R::version, read_u8>("version"),
    required_field<&R::server, read_with<kServerSpec>>("server"),
    required_field<&R::client, read_with<kClientSpec>>("client"),
    required_field<&R::policy, read_with<kPolicySpec>>("policy"),
    required_field<&R::credentials, read_with<kCredentialSpec>>("credentials"),
};
constexpr RecordSchema<R> kRootSpec{"struct VeltNativeJsonConfig", kRootFields, true};

// Explicit ASCII ranges keep the result independent of the locale. Colons, underscores and the
// bytes of non-ASCII characters are all refused, so an IPv6 address cannot pass this test.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Every piece between full stops is non-empty and neither begins nor ends
// with a hyphen.
bool labels_ok(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    // After a final full stop start equals the size, which substr accepts, giving an empty piece.
    // So "example.com." is refused, as are an empty name and "a-.b", whose first piece is "a-".
    const auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace
}  // namespace config

// Parses the text into a value tree, then fills the record from it by kRootSpec; the first failure
// in either step ends the reading. Success means only that the shape and integer widths fit, so
// the caller still needs validate_native_json for the meaning of the values.
base::Result<VeltNativeJsonConfig, JsonReadError> read_native_json_config(std::string_view text) {
  const auto to_error = [&](config::ReadError e) {
    // The end of the span is used, not its start, so the position falls on the end of the faulty
    // item. The key path in e.keys is dropped because JsonReadError carries only message, line and
    // column.
    const auto pos = config::position_before(text, e.span.end);
    return base::err(JsonReadError{std::move(e.message), pos.line, pos.column});
  };
  auto doc = config::parse_json_document(text);
  if (!doc.ok()) return to_error(std::move(doc).error());
  auto cfg = config::read_record(doc.value(), config::kRootSpec);
  if (!cfg.ok()) return to_error(std::move(cfg).error());
  return std::move(cfg).value();
}

base::IoError invalid_data_error(std::string_view text) {
  return base::IoError::custom(base::IoErrorKind::InvalidData, std::string(text));
}

// Takes ownership of a message built at run time, such as a fmt::format result, where
// invalid_data_error copies a fixed text.
base::IoError invalid_data_error_owned(std::string text) {
  return base::IoError::custom(base::IoErrorKind::InvalidData, std::move(text));
}

base::Result<void, base::IoError> validate_mixed_inbound_host(std::string_view host) {
  const auto ip = net::parse_ip_addr(host);
  if (!ip) return base::err(invalid_data_error("client.mixed_inbound.host must be an IP address"));
  if (!ip->is_loopback()) {
    return base::err(invalid_data_error("client.mixed_inbound.host must be loopback"));
  }
  return {};
}

// key serves only to name the list in the message. The tests look at a trimmed form and leave the
// entry itself unchanged, so code that uses the list later still meets any surrounding white
// space.
base::Result<void, base::IoError> validate_parental_domain(std::string_view key,
                                                           std::string_view entry) {
  const auto domain = base::trim_white_space(entry);
  // Trimming comes first, so a blank entry counts as empty and the 253 limit applies to what
  // remains. "a..b" stops here, "*.example.com" stops at the character test, and ".example.com"
  // gets as far as the label test.
  if (domain.empty() || domain.size() > 253 || domain.find("..") != std::string_view::npos) {
    return base::err(invalid_data_error_owned(
        fmt::format("policy.parental_control.{} contains an invalid domain", key)));
  }
  if (!std::all_of(domain.begin(), domain.end(), config::is_host_char)) {
    return base::err(invalid_data_error_owned(
        fmt::format("policy.parental_control.{} contains unsupported characters", key)));
  }
  if (!config::labels_ok(domain)) {
    return base::err(invalid_data_error_owned(
        fmt::format("policy.parental_control.{} contains an invalid DNS label", key)));
  }
  return {};
}

// The checks run in a fixed order and the first failure is returned, so later faults stay
// unreported until earlier ones are mended.
base::Result<void, base::IoError> validate_native_json(const VeltNativeJsonConfig& c) {
  using base::err;
  if (c.version != 1) {
    return err(invalid_data_error_owned(
        fmt::format("unsupported VELT JSON config version {}", c.version)));
  }
  if (c.server.id < 1) return err(invalid_data_error("server.id must be a positive numeric connect id"));
  if (base::trim_white_space(c.server.node_id).empty()) {
    return err(invalid_data_error("server.node_id must be a non-empty string"));
  }
  const auto host = base::trim_white_space(c.server.host);
  if (host.empty() || host.size() > 253) {
    return err(invalid_data_error("server.host must be 1..253 characters"));
  }
  // An address skips the name rules, since the colons in "::1" would fail is_host_char. Other text
  // must pass both the character and the label test.
  if (!net::parse_ip_addr(host)) {
    if (!std::all_of(host.begin(), host.end(), config::is_host_char)) {
      return err(invalid_data_error("server.host contains unsupported characters"));
    }
    if (!config::labels_ok(host)) return err(invalid_data_error("server.host contains an invalid DNS label"));
  }
  // read_u16 has already bounded the top of the range, leaving zero as the one value to refuse.
  if (c.server.port == 0) return err(invalid_data_error("server.port must be in 1..65535"));
  // This comparison and the one for client.mode are exact: "VELT" or a value with a trailing space
  // is refused.
  if (c.server.transport != "velt") return err(invalid_data_error("server.transport must be `velt`"));
  if (c.client.mode != "proxy" && c.client.mode != "vpn") {
    return err(invalid_data_error("client.mode must be `proxy` or `vpn`"));
  }
  if (auto r = validate_mixed_inbound_host(c.client.mixed_inbound.host); !r.ok()) return r;
  if (c.client.mixed_inbound.port == 0) {
    return err(invalid_data_error("client.mixed_inbound.port must be in 1..65535"));
  }
  const auto& pc = c.policy.parental_control;
  // A blank profile is accepted while the policy is disabled, though the key itself must be
  // present.
  if (pc.enabled && base::trim_white_space(pc.profile).empty()) {
    return err(invalid_data_error("policy.parental_control.profile is required when enabled"));
  }
  static constexpr std::array<std::string_view, 5> kCategories = {"adult", "drugs", "malware",
                                                                  "gambling", "phishing"};
  // The categories and both domain lists are checked whether or not the policy is enabled, so a
  // bad entry in a disabled policy still refuses the configuration. Matching is case-sensitive:
  // "adult" passes, "Adult" does not.
  for (const auto& cat : pc.block_categories) {
    if (std::find(kCategories.begin(), kCategories.end(), cat) == kCategories.end()) {
      return err(invalid_data_error_owned(fmt::format("unsupported parental block category `{}`", cat)));
    }
  }
  for (const auto& d : pc.allowed_domains) {
    if (auto r = validate_parental_domain("allowed_domains", d); !r.ok()) return r;
  }
  for (const auto& d : pc.blocked_domains) {
    if (auto r = validate_parental_domain("blocked_domains", d); !r.ok()) return r;
  }
  if (c.credentials.source != "connect") return err(invalid_data_error("credentials.source must be `connect`"));
  const auto endpoint = base::trim_white_space(c.credentials.endpoint);
  // The empty test must come first because front() on an empty string is undefined. "/api/x"
  // passes; a full URL fails, as it begins with its scheme.
  if (endpoint.empty() || endpoint.front() != '/') {
    return err(invalid_data_error("credentials.endpoint must be an absolute API path"));
  }
  // server.id is known to be at least 1 by now, so equality also proves the credentials id
  // positive.
  if (c.credentials.server_id != c.server.id) {
    return err(invalid_data_error("credentials.server_id must match server.id"));
  }
  return {};
}

}  // namespace velt::client
