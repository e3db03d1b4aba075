/*
 * Seals and opens the legacy UDP packet form: a magic, a 12-byte nonce in the clear, then
 * ciphertext and tag. The nonce joins a random prefix made once per process to a counter, both
 * shared by all owners, while each owner has its own cipher pool. Receiving opens the packet and
 * then decodes the datagram in it, keeping the two kinds of failure apart.
 */
#include "velt/veil/native_udp_legacy.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "cipher_pool.hpp"
#include "velt/crypto/random.hpp"

namespace velt::veil {

using base::Bytes;
using base::ByteSpan;
using base::err;

namespace {

// Plaintexts above this size would exhaust the GCM block counter.
constexpr std::uint64_t kMaxLegacyPlaintext = std::uint64_t{1} << 36;

std::once_flag g_prefix_once;
std::array<std::uint8_t, 4> g_prefix{};
// Shared across owners, so two owners made from one key still draw different numbers.
std::atomic<std::uint64_t> g_counter{1};

// call_once makes concurrent first callers wait until the prefix is filled, so none sees the zero
// bytes it starts with.
const std::array<std::uint8_t, 4>& process_prefix() {
  std::call_once(g_prefix_once, [] { crypto::random_fill(g_prefix); });
  return g_prefix;
}

}  // namespace

std::array<std::uint8_t, 4> legacy_udp_nonce_prefix() { return process_prefix(); }
std::uint64_t legacy_udp_next_counter() { return g_counter.load(); }

LegacyNativeUdpOwner::LegacyNativeUdpOwner(const std::array<std::uint8_t, 32>& key)
    : ciphers_(std::make_unique<CipherPool>(key)) {}

// Defined where CipherPool is a complete type, which unique_ptr needs to delete it.
LegacyNativeUdpOwner::~LegacyNativeUdpOwner() = default;

std::shared_ptr<LegacyNativeUdpOwner> LegacyNativeUdpOwner::create(const std::array<std::uint8_t, 32>& key) {
  return std::shared_ptr<LegacyNativeUdpOwner>(new LegacyNativeUdpOwner(key));
}

base::Result<Bytes, LegacyUdpError> seal_legacy_udp_datagram(LegacyNativeUdpOwner& owner, ByteSpan plaintext) {
  // Taken before the size check, so a refused plaintext uses up a number and leaves a gap.
  const std::uint64_t counter = g_counter.fetch_add(1);
  if (plaintext.size() > kMaxLegacyPlaintext) return err(LegacyUdpError::EncryptFailed);
  const auto& prefix = process_prefix();

  Bytes out(kLegacyUdpHeaderLen + plaintext.size() + crypto::kAeadTagLen);
  std::copy(kLegacyUdpMagic.begin(), kLegacyUdpMagic.end(), out.begin());
  std::copy(prefix.begin(), prefix.end(), out.begin() + 5);
  // Big-endian: counter 258 ends in bytes 1 and 2.
  for (int i = 0; i < 8; ++i) out[9 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kLegacyUdpHeaderLen);

  // The nonce is read from the header itself, so the receiver gets the very bytes used here.
  const ByteSpan nonce(out.data() + 5, crypto::kAeadNonceLen);
  std::uint8_t* body = out.data() + kLegacyUdpHeaderLen;
  owner.ciphers_->with([&](crypto::AeadCipher& cipher) {
    cipher.seal(nonce, {}, ByteSpan(body, plaintext.size()),
                base::MutableByteSpan(body, plaintext.size() + crypto::kAeadTagLen));
  });
  return out;
}

base::Result<Bytes, LegacyUdpError> open_legacy_udp_datagram(LegacyNativeUdpOwner& owner, ByteSpan packet) {
  if (packet.size() < kLegacyUdpMinOpenLen ||
      !std::equal(kLegacyUdpMagic.begin(), kLegacyUdpMagic.end(), packet.begin())) {
    return err(LegacyUdpError::InvalidPacketHeader);
  }
  // Long enough to pass the header check but not to hold a sealed body, so this counts as a failed
  // decryption, not a bad header.
  if (packet.size() < kLegacyUdpMinSealedLen) return err(LegacyUdpError::DecryptFailed);
  const ByteSpan nonce = packet.subspan(5, crypto::kAeadNonceLen);
  const ByteSpan sealed = packet.subspan(kLegacyUdpHeaderLen);
  Bytes plain(sealed.size() - crypto::kAeadTagLen);
  const bool authentic =
      owner.ciphers_->with([&](crypto::AeadCipher& cipher) { return cipher.open(nonce, {}, sealed, plain); });
  if (!authentic) return err(LegacyUdpError::DecryptFailed);
  return plain;
}

base::Result<TwxpDatagram, NativeUdpDatagramError> receive_legacy_udp_datagram(LegacyNativeUdpOwner& owner,
                                                                              ByteSpan packet) {
  auto plain = open_legacy_udp_datagram(owner, packet);
  if (!plain) return err(NativeUdpDatagramError(plain.error()));
  auto datagram = decode_twxp_datagram(*plain);
  if (!datagram) return err(NativeUdpDatagramError(datagram.error()));
  return std::move(datagram).value();
}

}  // namespace velt::veil
