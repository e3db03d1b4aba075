#pragma once
// Sealing one UDP datagram of a flow for the native side channel, in the
// format of the flow's owner: a native UDP v2 packet for a canonical session,
// the legacy sealed datagram otherwise.

#include <cstdint>
#include <memory>
#include <variant>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt/veil/native_udp_error.hpp"
#include "velt/veil/native_udp_legacy.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {

// The owner a flow seals with: its canonical session's native UDP v2 owner,
// or the legacy key schedule.
using NativeUdpOwnerRef = std::variant<std::shared_ptr<NativeUdpOwner>, std::shared_ptr<LegacyNativeUdpOwner>>;

// Builds the TWXP datagram {association, target, port, payload} and seals it.
// Canonical: `Expired` at or after the session's expiry, a TWXP error as
// `Protocol`, then the packet errors. Legacy: the TWXP error as it is, or
// "native UDP: encrypt failed".
base::Result<base::Bytes, NativeUdpDatagramError> seal_native_udp_datagram(const NativeUdpOwnerRef& owner,
                                                                           std::uint32_t association,
                                                                           const net::TargetAddr& target,
                                                                           std::uint16_t port, base::ByteSpan payload,
                                                                           base::Clock::TimePoint now);

}  // namespace velt::veil
