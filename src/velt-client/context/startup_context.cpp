#include "velt/client/startup_context.hpp"

#include "velt/client/game/policy_log.hpp"

namespace velt::client {

StartupContext::StartupContext() : StartupContext(system_clock_) {}

StartupContext::StartupContext(base::Clock& clock)
    : clock_(clock), warnings_(clock), game_policy_log_(std::make_unique<game::GamePolicyLog>(clock)) {}

StartupContext::~StartupContext() = default;

}  // namespace velt::client
