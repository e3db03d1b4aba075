#pragma once
// The native JSON configuration, which check mode reads and checks (nothing
// else uses it): one server of the service, how the client is used, a
// parental-control policy and where the credentials come from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"

namespace velt::client {

struct VeltNativeJsonServer {
  std::int64_t id = 0;
  std::string node_id;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;
};

struct VeltNativeJsonMixedInbound {
  std::string host;
  std::uint16_t port = 0;
};

struct VeltNativeJsonClient {
  std::string mode;
  VeltNativeJsonMixedInbound mixed_inbound;
};

struct VeltNativeJsonParentalPolicy {
  bool enabled = false;
  std::string profile;
  std::vector<std::string> block_categories;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  bool safe_search = false;
  bool youtube_restricted = false;
};

struct VeltNativeJsonPolicy {
  VeltNativeJsonParentalPolicy parental_control;
};

struct VeltNativeJsonCredentials {
  std::string source;
  std::string endpoint;
  std::int64_t server_id = 0;
};

struct VeltNativeJsonConfig {
  std::uint8_t version = 0;
  VeltNativeJsonServer server;
  VeltNativeJsonClient client;
  VeltNativeJsonPolicy policy;
  VeltNativeJsonCredentials credentials;
};

// An error of the JSON reader: `Error("message", line: L, column: C)`.
struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string debug() const;
};

// Reads the whole, untrimmed text.
base::Result<VeltNativeJsonConfig, JsonReadError> read_native_json_config(std::string_view text);

// The sixteen checks in their order; the first failure is an "invalid data"
// I/O error carrying its message.
base::Result<void, base::IoError> validate_native_json(const VeltNativeJsonConfig& config);
base::Result<void, base::IoError> validate_mixed_inbound_host(std::string_view host);
base::Result<void, base::IoError> validate_parental_domain(std::string_view key,
                                                           std::string_view entry);
base::IoError invalid_data_error(std::string_view text);
base::IoError invalid_data_error_owned(std::string text);

}  // namespace velt::client
