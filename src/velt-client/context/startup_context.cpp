/*
 * Builds the context's clock-dependent members on one clock, and stores the VPN-mode claim when it
 * is handed over.
 */
#include "velt/client/context/startup_context.hpp"

#include "velt/platform/vpn_mode_claim.hpp"

namespace velt::client {

// Only a reference to `system_clock_` is passed on here; its declaration ahead of the members that
// take the clock ensures it is constructed before them.
StartupContext::StartupContext(std::size_t workers) : StartupContext(system_clock_) {
  workers_ = std::make_unique<base::WorkerThreads>(workers);
}

StartupContext::StartupContext(base::Clock& clock)
    : clock_(clock), warnings_(clock), server_names_(std::make_shared<DnsServerNameResolver>(clock)) {}

StartupContext::~StartupContext() = default;

void StartupContext::hold_vpn_mode_claim(std::unique_ptr<platform::VpnModeClaim> claim) {
  vpn_mode_claim_ = std::move(claim);
}

}  // namespace velt::client
