#pragma once
// Check mode: tells whether a configuration file (TOML, or the native JSON
// format) is acceptable, without running it. Opens no socket, resolves no
// name and starts no task.

#include <string_view>

#include "velt/base/result.hpp"
#include "velt/client/config/app_error.hpp"
#include "velt/client/config/runtime_config.hpp"

namespace velt::client {

enum class ConfigFormat { Toml, Json };

// JSON when the first character after leading Unicode white space is "{";
// TOML otherwise (an empty text and a byte-order mark included).
ConfigFormat sniff_config_format(std::string_view text);

// Compiles the routing section (loading the files it names) and discards the
// result; a failure is the rule engine's "routing: " message.
base::Result<void, std::string> compile_routing_for_check(const RuntimeConfig& config);

// On success prints "velt-client {format} config check ok: {config_path}".
base::Result<void, AppError> run_config_check(std::string_view config_path, std::string_view text);

}  // namespace velt::client
