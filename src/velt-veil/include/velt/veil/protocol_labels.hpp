#pragma once
// The fixed byte strings that the protocol mixes into its keys. Client and
// server must hold the same values; changing one breaks every peer.

#include <string_view>

namespace velt::veil {

// TLS exporter label and context of the auth-record mask (32-byte value).
inline constexpr std::string_view kExporterLabel = "EXPORTER-velt-shadeveil-auth1";
inline constexpr std::string_view kExporterContext = "veil-v1";
// HKDF info of the reality signal key.
inline constexpr std::string_view kRealityLabel = "velt reality signal 1";
// Native UDP v2 context derivations: the prefix of every info string.
inline constexpr std::string_view kUdpV2ContextLabel = "velt native udp v2 context";
// Session keys: client-to-server and server-to-client.
inline constexpr std::string_view kSessionSendKeyLabel = "velt session c2s";
inline constexpr std::string_view kSessionReceiveKeyLabel = "velt session s2c";
// Resume-state secret.
inline constexpr std::string_view kResumeStateLabel = "velt resume state v1";

static_assert(kExporterLabel.size() == 29);
static_assert(kExporterContext.size() == 7);
static_assert(kRealityLabel.size() == 21);
static_assert(kUdpV2ContextLabel.size() == 26);
static_assert(kSessionSendKeyLabel.size() == 16 && kSessionReceiveKeyLabel.size() == 16);
static_assert(kResumeStateLabel.size() == 20);

}  // namespace velt::veil
