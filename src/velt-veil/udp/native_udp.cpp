/*
 * Seals client packets and opens server packets under one session's keys, with a cipher pool and
 * nonce prefix for each direction. Sealing takes a unique number from an atomic counter, lays out
 * headers and payload in one buffer and encrypts in place. Opening checks expiry, length and the
 * clear header, decrypts, checks the inner header, then records the number in a per-association
 * replay window under a mutex. Path-control messages branch off after that step, and a challenge
 * is answered through the sealing path.
 */
#include "velt/veil/native_udp.hpp"

#include <algorithm>

#include "cipher_pool.hpp"
#include "native_udp_lock.hpp"
#include "velt/base/big_endian.hpp"
#include "velt/base/secret.hpp"

namespace velt::veil {

using base::Bytes;
using base::ByteSpan;
using base::err;

namespace {

// The label takes 25 bytes, the direction 1 and the outer header 28 (tag 16, epoch 4, number 8).
constexpr std::size_t kAadLen = kUdpV2AadLabel.size() + 1 + kUdpV2OuterHeaderLen;  // 54
static_assert(kAadLen == 54);
// 51 is the 28-byte outer header, the 7-byte inner header and the 16-byte AEAD tag. 65456 + 51 =
// 65507, the largest UDP payload IPv4 can carry.
static_assert(kUdpV2Overhead == 51 && kUdpV2MaxPayload == 65456);

NativeUdpError packet_error(UdpV2PacketError e) { return NativeUdpError::packet(e); }

// With the direction and the clear header authenticated, a change to the routing tag, epoch or
// number makes opening fail. `outer_header` must be exactly kUdpV2OuterHeaderLen bytes, since the
// copy has no bound of its own.
std::array<std::uint8_t, kAadLen> associated_data(std::uint8_t direction, ByteSpan outer_header) {
  std::array<std::uint8_t, kAadLen> aad{};
  std::copy(kUdpV2AadLabel.begin(), kUdpV2AadLabel.end(), aad.begin());
  aad[kUdpV2AadLabel.size()] = direction;
  std::copy(outer_header.begin(), outer_header.end(), aad.begin() + kUdpV2AadLabel.size() + 1);
  return aad;
}

// Four prefix bytes and the eight-byte number fill the 12-byte nonce, so under one key and prefix
// a nonce repeats only if a number does. GCM loses its guarantees when a nonce is reused.
std::array<std::uint8_t, crypto::kAeadNonceLen> nonce(const std::array<std::uint8_t, 4>& prefix,
                                                      std::uint64_t packet_number) {
  std::array<std::uint8_t, crypto::kAeadNonceLen> n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  base::store_u64_be(n.data() + 4, packet_number);
  return n;
}

}  // namespace

NativeUdpOwner::NativeUdpOwner(const UdpV2KeyState& keys, base::Clock::TimePoint expires_at)
    : routing_tag_(keys.routing_tag),
      key_epoch_(keys.key_epoch),
      client_nonce_prefix_(keys.client_nonce_prefix),
      server_nonce_prefix_(keys.server_nonce_prefix),
      expires_at_(expires_at),
      client_ciphers_(std::make_unique<CipherPool>(keys.client_key)),
      server_ciphers_(std::make_unique<CipherPool>(keys.server_key)),
      association_lock_(std::make_unique<PoisonableMutex>()) {}

NativeUdpOwner::~NativeUdpOwner() {
  base::secure_zero(client_nonce_prefix_.data(), client_nonce_prefix_.size());
  base::secure_zero(server_nonce_prefix_.data(), server_nonce_prefix_.size());
}

std::shared_ptr<NativeUdpOwner> NativeUdpOwner::create(const UdpV2KeyState& keys,
                                                       base::Clock::TimePoint expires_at) {
  return std::shared_ptr<NativeUdpOwner>(new NativeUdpOwner(keys, expires_at));
}

// Zero marks a used-up counter. The value is a glance, not a reservation: another thread may take
// it before the caller seals.
std::optional<std::uint64_t> NativeUdpOwner::next_packet_number() const {
  const std::uint64_t next = next_number_.load(std::memory_order_relaxed);
  if (next == 0) return std::nullopt;
  return next;
}

namespace {

// Takes the next packet number. A refused association id or payload
// consumes none; each number is handed out once, the last one included.
base::Result<std::uint64_t, NativeUdpError> take_packet_number(std::atomic<std::uint64_t>& next,
                                                               std::uint32_t association, std::size_t payload_len) {
  if (association == 0) return err(packet_error(UdpV2PacketError::zero_association_id()));
  if (payload_len > kUdpV2MaxPayload) {
    return err(packet_error(UdpV2PacketError::payload_too_large(payload_len, kUdpV2MaxPayload)));
  }
  std::uint64_t number = next.load(std::memory_order_relaxed);
  // A failed exchange reloads `number`, so the zero check runs again before the next try. A plain
  // fetch_add would step an exhausted counter from 0 to 1 and hand out old numbers again.
  do {
    if (number == 0) return err(packet_error(UdpV2PacketError::packet_counter_exhausted()));
    // UINT64_MAX + 1 wraps to 0: the counter is then exhausted.
  } while (!next.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
  return number;
}

}  // namespace

base::Result<Bytes, NativeUdpError> seal_udp_v2_packet(NativeUdpOwner& owner, std::uint32_t association,
                                                       ByteSpan payload) {
  auto taken = take_packet_number(owner.next_number_, association, payload.size());
  if (!taken) return err(taken.error());
  const std::uint64_t number = *taken;

  // Outer header, then the inner plaintext, sealed in place behind it. The
  // number is this call's alone, so the rest needs no lock.
  Bytes out(payload.size() + kUdpV2Overhead);
  std::uint8_t* p = out.data();
  std::copy(owner.routing_tag_.begin(), owner.routing_tag_.end(), p);
  base::store_u32_be(p + 16, owner.key_epoch_);
  base::store_u64_be(p + 20, number);
  std::uint8_t* inner = p + kUdpV2OuterHeaderLen;
  base::store_u32_be(inner, association);
  inner[4] = 0;  // flags
  // Big-endian length, the layout open_udp_v2_packet expects from the server too. The payload
  // limit checked above fits 16 bits; 300 is stored as 1, 44.
  inner[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  inner[6] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), inner + kUdpV2InnerHeaderLen);

  const auto aad = associated_data(kUdpV2FromClient, ByteSpan(p, kUdpV2OuterHeaderLen));
  const auto n = nonce(owner.client_nonce_prefix_, number);
  const std::size_t plain_len = kUdpV2InnerHeaderLen + payload.size();
  owner.client_ciphers_->with([&](crypto::AeadCipher& cipher) {
    cipher.seal(n, aad, ByteSpan(inner, plain_len), base::MutableByteSpan(inner, plain_len + crypto::kAeadTagLen));
  });
  return out;
}

// Accepts a number once per association. Bit d of the window stands for highest_packet_number - d,
// for d up to 127. With highest 10, packet 13 shifts by 3: bit 0 is now 13 and bit 3 is 10. Packet
// 11 then has distance 2 and is taken; a second copy finds bit 2 set and is a duplicate.
base::Result<void, NativeUdpError> NativeUdpOwner::record_packet(std::uint32_t association,
                                                                 std::uint64_t packet_number) {
  auto guard = association_lock_->lock();
  if (!guard) return err(NativeUdpError::state_lock_poisoned());
  const auto end = associations_.begin() + static_cast<std::ptrdiff_t>(association_count_);
  auto it = std::find_if(associations_.begin(), end,
                         [association](const ReplayRecord& r) { return r.association == association; });
  if (it == end) {
    // A full table refuses only new associations; those already in it were found above and go on.
    if (association_count_ == kUdpV2AssociationCapacity) {
      return err(NativeUdpError::replay(AssociationError::association_capacity_exceeded(kUdpV2AssociationCapacity)));
    }
    if (packet_number == 0) return err(NativeUdpError::replay(AssociationError::replay(ReplayError::ZeroSequenceNumber)));
    ReplayRecord& r = associations_[association_count_++];
    r.association = association;
    r.highest_packet_number = packet_number;
    r.replay_window.reset();
    r.replay_window.set(0);
    return {};
  }
  ReplayRecord& r = *it;
  if (packet_number > r.highest_packet_number) {
    const std::uint64_t shift = packet_number - r.highest_packet_number;
    // Past 127 every remembered number falls out of the window, so it is cleared. From 10 to 138
    // the shift is 128; from 10 to 137 it is 127, and 10 survives as bit 127.
    if (shift > 127) {
      r.replay_window.reset();
    } else {
      r.replay_window <<= static_cast<std::size_t>(shift);
    }
    r.replay_window.set(0);
    r.highest_packet_number = packet_number;
    return {};
  }
  // This cannot wrap, as the number is at or below the highest here. The highest itself gives
  // distance 0, whose bit is set, so a repeat of it is a duplicate.
  const std::uint64_t distance = r.highest_packet_number - packet_number;
  if (distance > 127) return err(NativeUdpError::replay(AssociationError::replay(ReplayError::TooOld)));
  if (r.replay_window.test(static_cast<std::size_t>(distance))) {
    return err(NativeUdpError::replay(AssociationError::replay(ReplayError::Duplicate)));
  }
  r.replay_window.set(static_cast<std::size_t>(distance));
  return {};
}

namespace {

// A path-control message: a challenge is answered at once on the path
// association, a response is taken and dropped.
base::Result<UdpV2Received, NativeUdpError> handle_path_control(NativeUdpOwner& owner, ByteSpan message) {
  if (message.size() != kPathControlLen) {
    return err(NativeUdpError::path_control(PathControlError::wrong_length(message.size(), kPathControlLen)));
  }
  const ByteSpan token = message.subspan(1);
  if (std::all_of(token.begin(), token.end(), [](std::uint8_t b) { return b == 0; })) {
    return err(NativeUdpError::path_control(PathControlError::zero_token()));
  }
  switch (message[0]) {
    case kPathChallenge: {
      std::array<std::uint8_t, kPathControlLen> response{};
      response[0] = kPathResponse;
      std::copy(token.begin(), token.end(), response.begin() + 1);
      // The answer draws its number from the same counter as application packets, so it fails when
      // that counter is exhausted.
      auto sealed = seal_udp_v2_packet(owner, kPathControlAssociation, response);
      if (!sealed) return err(sealed.error());
      return UdpV2Received(UdpV2PathChallengeAnswer{std::move(sealed).value()});
    }
    // The token is handed to the caller, which can match it to a challenge; no packet is sent in
    // reply.
    case kPathResponse: {
      UdpV2Received received(std::in_place_type<UdpV2PathResponse>);
      auto& r = std::get<UdpV2PathResponse>(received);
      std::copy(token.begin(), token.end(), r.token.begin());
      return received;
    }
    default:
      return err(NativeUdpError::path_control(PathControlError::unknown_opcode(message[0])));
  }
}

}  // namespace

base::Result<UdpV2Received, NativeUdpError> open_udp_v2_packet(NativeUdpOwner& owner, ByteSpan packet,
                                                               base::Clock::TimePoint now) {
  if (owner.expired(now)) return err(NativeUdpError::expired());
  // At least 51 bytes keeps the header reads in bounds, stops the tag subtraction from wrapping
  // and leaves the 7 inner header bytes in `plain`.
  if (packet.size() < kUdpV2Overhead) {
    return err(packet_error(UdpV2PacketError::wire_too_short(packet.size(), kUdpV2Overhead)));
  }
  if (packet.size() > kUdpV2MaxPacket) {
    return err(packet_error(UdpV2PacketError::wire_too_large(packet.size(), kUdpV2MaxPacket)));
  }
  if (!std::equal(owner.routing_tag_.begin(), owner.routing_tag_.end(), packet.begin())) {
    return err(packet_error(UdpV2PacketError::unexpected_routing_tag()));
  }
  const auto epoch = base::load_u32_be(packet.data() + 16);
  if (epoch != owner.key_epoch_) {
    return err(packet_error(UdpV2PacketError::unexpected_key_epoch(owner.key_epoch_, epoch)));
  }
  const std::uint64_t number = base::load_u64_be(packet.data() + 20);
  if (number == 0) return err(packet_error(UdpV2PacketError::zero_packet_number()));

  const ByteSpan outer = packet.first(kUdpV2OuterHeaderLen);
  const ByteSpan sealed = packet.subspan(kUdpV2OuterHeaderLen);
  Bytes plain(sealed.size() - crypto::kAeadTagLen);
  const auto aad = associated_data(kUdpV2FromServer, outer);
  const auto n = nonce(owner.server_nonce_prefix_, number);
  // The tag comparison inside the AEAD runs in constant time.
  const bool authentic =
      owner.server_ciphers_->with([&](crypto::AeadCipher& cipher) { return cipher.open(n, aad, sealed, plain); });
  if (!authentic) return err(packet_error(UdpV2PacketError::authentication_failed()));

  const auto association = base::load_u32_be(plain.data());
  const std::uint8_t flags = plain[4];
  const auto declared = base::load_u16_be(plain.data() + 5);
  // A 351-byte packet holds 351 - 51 = 300 payload bytes. The declared length must equal that, so
  // trailing bytes are refused.
  const std::size_t actual = packet.size() - kUdpV2Overhead;
  if (association == 0) return err(packet_error(UdpV2PacketError::zero_association_id()));
  if (flags != 0) return err(packet_error(UdpV2PacketError::reserved_flags(flags)));
  if (declared != actual) return err(packet_error(UdpV2PacketError::payload_length_mismatch(declared, actual)));

  // Recording follows authentication, so a packet that fails it cannot move the window. A payload
  // refused further down has still used up its number.
  if (auto recorded = owner.record_packet(association, number); !recorded) return err(recorded.error());

  const ByteSpan payload = ByteSpan(plain).subspan(kUdpV2InnerHeaderLen);
  if (association == kPathControlAssociation) return handle_path_control(owner, payload);

  auto datagram = decode_twxp_datagram(payload);
  if (!datagram) return err(NativeUdpError::protocol(datagram.error()));
  if (datagram->assoc_id != association) {
    return err(NativeUdpError::association_mismatch(association, datagram->assoc_id));
  }
  return UdpV2Received(std::move(datagram).value());
}

}  // namespace velt::veil
