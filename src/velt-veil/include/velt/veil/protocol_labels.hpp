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
// Native UDP v2 owner material of a canonical session: the extract salt
// label and the purpose labels of each derived value.
inline constexpr std::string_view kUdpV2ExtractLabel = "velt native udp v2 extract";
inline constexpr std::string_view kUdpV2ConnectionIdLabel = "velt native udp v2 connection id";
inline constexpr std::string_view kUdpV2ClientBindingLabel = "velt native udp v2 client binding";
inline constexpr std::string_view kUdpV2ServerBindingLabel = "velt native udp v2 server binding";
inline constexpr std::string_view kUdpV2ClientKeyLabel = "velt native udp v2 client key";
inline constexpr std::string_view kUdpV2ServerKeyLabel = "velt native udp v2 server key";
inline constexpr std::string_view kUdpV2RoutingTagLabel = "velt native udp v2 routing tag";
inline constexpr std::string_view kUdpV2ClientNonceLabel = "velt native udp v2 client nonce";
inline constexpr std::string_view kUdpV2ServerNonceLabel = "velt native udp v2 server nonce";
// The legacy native UDP key of an upstream without a canonical session:
// SHA-256 over this label followed by the upstream's 16 UUID bytes.
inline constexpr std::string_view kNativeUdpKeyLabel = "velt native udp legacy key 1";

static_assert(kExporterLabel.size() == 29);
static_assert(kExporterContext.size() == 7);
static_assert(kRealityLabel.size() == 21);
static_assert(kUdpV2ContextLabel.size() == 26);
static_assert(kSessionSendKeyLabel.size() == 16 && kSessionReceiveKeyLabel.size() == 16);
static_assert(kResumeStateLabel.size() == 20);
static_assert(kUdpV2ExtractLabel.size() == 26);
static_assert(kUdpV2ConnectionIdLabel.size() == 32);
static_assert(kUdpV2ClientBindingLabel.size() == 33 && kUdpV2ServerBindingLabel.size() == 33);
static_assert(kUdpV2ClientKeyLabel.size() == 29 && kUdpV2ServerKeyLabel.size() == 29);
static_assert(kUdpV2RoutingTagLabel.size() == 30);
static_assert(kUdpV2ClientNonceLabel.size() == 31 && kUdpV2ServerNonceLabel.size() == 31);
static_assert(kNativeUdpKeyLabel.size() == 28);

}  // namespace velt::veil
