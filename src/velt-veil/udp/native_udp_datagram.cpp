/*
 * Wraps a payload in a datagram and seals it in the form its owner uses, v2 or legacy. Both
 * branches encode first and then seal; the v2 branch also refuses an expired owner, and both
 * report failures through one common error type.
 */
#include "velt/veil/native_udp_datagram.hpp"

namespace velt::veil {

using base::err;

base::Result<base::Bytes, NativeUdpDatagramError> seal_native_udp_datagram(const NativeUdpOwnerRef& owner,
                                                                           std::uint32_t association,
                                                                           const net::TargetAddr& target,
                                                                           std::uint16_t port, base::ByteSpan payload,
                                                                           base::Clock::TimePoint now) {
  TwxpDatagram datagram{association, target, port, base::Bytes(payload.begin(), payload.end())};
  if (const auto* canonical = std::get_if<std::shared_ptr<NativeUdpOwner>>(&owner)) {
    NativeUdpOwner& v2 = **canonical;
    // seal_udp_v2_packet does not look at the clock, so expiry has to be tested here.
    if (v2.expired(now)) return err(NativeUdpDatagramError(NativeUdpError::expired()));
    auto encoded = encode_twxp_datagram(datagram);
    if (!encoded) return err(NativeUdpDatagramError(NativeUdpError::protocol(encoded.error())));
    auto sealed = seal_udp_v2_packet(v2, association, *encoded);
    if (!sealed) return err(NativeUdpDatagramError(sealed.error()));
    return std::move(sealed).value();
  }
  auto& legacy = *std::get<std::shared_ptr<LegacyNativeUdpOwner>>(owner);
  auto encoded = encode_twxp_datagram(datagram);
  // An encoding error is stored directly here, whereas the v2 branch wraps it as a protocol error
  // first.
  if (!encoded) return err(NativeUdpDatagramError(encoded.error()));
  auto sealed = seal_legacy_udp_datagram(legacy, *encoded);
  if (!sealed) return err(NativeUdpDatagramError(sealed.error()));
  return std::move(sealed).value();
}

}  // namespace velt::veil
