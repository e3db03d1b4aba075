#include "velt/client/startup_context.hpp"

#include "velt/client/game/policy_log.hpp"
#include "velt/platform/vpn_mode_claim.hpp"

namespace velt::client {

StartupContext::StartupContext() : StartupContext(system_clock_) {}

StartupContext::StartupContext(base::Clock& clock)
    : clock_(clock), warnings_(clock), game_policy_log_(std::make_unique<game::GamePolicyLog>(clock)) {}

StartupContext::~StartupContext() = default;

void StartupContext::hold_vpn_mode_claim(std::unique_ptr<platform::VpnModeClaim> claim) {
  vpn_mode_claim_ = std::move(claim);
}

}  // namespace velt::client
