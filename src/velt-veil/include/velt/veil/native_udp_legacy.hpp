#pragma once
// The legacy sealed datagram, used by flows whose upstream connection has no
// canonical session:
//
//   "TWLD" "1" | nonce prefix (4) | counter u64 BE | AES-256-GCM(TWXP datagram) | tag (16)
//
// The 12 bytes after the magic are the nonce; there is no associated data.
// The prefix is drawn once per process, the counter is one process-wide
// value starting at 1, shared by every flow.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/crypto/aead.hpp"
#include "velt/veil/native_udp_error.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {

class CipherPool;

inline constexpr std::string_view kLegacyUdpMagic = "TWLD1";
inline constexpr std::size_t kLegacyUdpHeaderLen = 17;  // magic, nonce
inline constexpr std::size_t kLegacyUdpMinOpenLen = 18;
inline constexpr std::size_t kLegacyUdpMinSealedLen = kLegacyUdpHeaderLen + crypto::kAeadTagLen;  // 33

// The legacy key schedule. Its contexts form a pool, so one owner serves many
// flows sealing and opening on many threads at once.
class LegacyNativeUdpOwner {
 public:
  static std::shared_ptr<LegacyNativeUdpOwner> create(const std::array<std::uint8_t, 32>& key);
  ~LegacyNativeUdpOwner();

 private:
  explicit LegacyNativeUdpOwner(const std::array<std::uint8_t, 32>& key);

  friend base::Result<base::Bytes, LegacyUdpError> seal_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                            base::ByteSpan plaintext);
  friend base::Result<base::Bytes, LegacyUdpError> open_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                            base::ByteSpan packet);

  std::unique_ptr<CipherPool> ciphers_;
};

// Seals an encoded TWXP datagram under the next process-wide counter value.
base::Result<base::Bytes, LegacyUdpError> seal_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                   base::ByteSpan plaintext);
// Checks the header and the tag; returns the plaintext.
base::Result<base::Bytes, LegacyUdpError> open_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                   base::ByteSpan packet);

// Receiving: opens the datagram and decodes the TWXP datagram inside.
base::Result<TwxpDatagram, NativeUdpDatagramError> receive_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                              base::ByteSpan packet);

// The process-wide nonce prefix (drawn on first use) and the value the next
// legacy datagram will carry.
std::array<std::uint8_t, 4> legacy_udp_nonce_prefix();
std::uint64_t legacy_udp_next_counter();

}  // namespace velt::veil
