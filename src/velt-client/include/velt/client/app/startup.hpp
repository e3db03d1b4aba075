#pragma once
// Run mode: the start-up sequence that builds the shared state, starts the
// long-lived tasks and serves the mixed inbound listener.

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/client/config/app_error.hpp"
#include "velt/client/config/build_info.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/inbound/mixed_gate.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/context/startup_context.hpp"

namespace velt::client {

// Takes the configuration text; returns only with an error. Everything it
// starts takes its clock, threads and throttles from `context`.
asio::awaitable<base::Result<void, AppError>> run_startup(std::string text, StartupContext& context);

// "velt-client config: native_udp_enabled=..., default_upstream=..." from the
// validated (normalised) configuration.
std::string config_summary_line(const RuntimeConfig& config);
// "upstream `id` pinned to [192.0.2.10:443, 192.0.2.11:443]".
std::string pinned_line(const UpstreamConfig& upstream);

// The fake-IP pool the inbound handlers restore targets from: sized by
// `[dns]` when the section is present, the default pool otherwise.
std::shared_ptr<dns::FakeIpPool> make_fake_ip_pool(const RuntimeConfig& config);

// Accepts forever, one connection task per accepted socket, each on its own
// strand. A transient accept error is warned about and retried after a
// pause; returns only with the first accept error that is not transient.
asio::awaitable<base::IoError> accept_mixed_inbound(asio::ip::tcp::acceptor& listener,
                                                    std::shared_ptr<const MixedInboundState> state);

}  // namespace velt::client
