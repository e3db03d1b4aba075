#pragma once
// What identifies this build of the program: printed at start and on every
// game policy decision line.

#include <string_view>

namespace velt::client {

inline constexpr std::string_view kBuildId = "2026-07-22-duplex-record-io-v40";

// Version of the built-in game and realtime UDP policy.
inline constexpr std::string_view kGamePolicyVersion = "turboplay_reliable_udp_proxy_v22";

}  // namespace velt::client
