#pragma once
// Run mode: the start-up sequence that builds the shared state, starts the
// long-lived tasks and serves the mixed inbound listener.

#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/result.hpp"
#include "velt/client/app_error.hpp"

namespace velt::client {

// Takes the configuration text; returns only with an error.
asio::awaitable<base::Result<void, AppError>> run_startup(std::string text);

}  // namespace velt::client
