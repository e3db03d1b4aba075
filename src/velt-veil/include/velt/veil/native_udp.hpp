#pragma once
// Native UDP v2 packets: UDP datagrams of a canonical session sealed with
// AES-256-GCM and sent straight to the upstream server.
//
//   routing tag (16) | key epoch u32 BE | packet number u64 BE   (outer header, clear)
//   AES-256-GCM( association id u32 BE | flags u8 = 0 | length u16 BE | payload ) | tag (16)
//
// Associated data: a fixed 25-byte label, a direction byte (0 client to
// server, 1 server to client) and the outer header. Nonce: the sender's
// 4-byte prefix, then the packet number. One packet counter per owner, shared
// by every association, so no nonce is ever used twice under one key.
//
// A NativeUdpOwner is shared by every flow of its session, on any thread.
// Sending shares only the packet counter, from which it takes its number by
// compare-and-swap; the sealing runs on one of the owner's client-key
// contexts, so threads seal in parallel and each number still goes out in
// exactly one packet. Opening uses the server-key contexts the same way and
// takes the association lock only for the anti-replay step. No two locks are
// held together.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/crypto/aead.hpp"
#include "velt/veil/derivations.hpp"
#include "velt/veil/native_udp_error.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::veil {

class PoisonableMutex;
class CipherPool;

inline constexpr std::size_t kUdpV2OuterHeaderLen = 28;
inline constexpr std::size_t kUdpV2InnerHeaderLen = 7;
inline constexpr std::size_t kUdpV2Overhead = kUdpV2OuterHeaderLen + kUdpV2InnerHeaderLen + crypto::kAeadTagLen;  // 51
inline constexpr std::size_t kUdpV2MaxPacket = 65507;  // the largest UDP payload over IPv4
inline constexpr std::size_t kUdpV2MaxPayload = kUdpV2MaxPacket - kUdpV2Overhead;  // 65456
inline constexpr std::size_t kUdpV2AssociationCapacity = 64;
inline constexpr std::uint32_t kPathControlAssociation = 0xFFFFFFFF;
inline constexpr std::size_t kPathControlLen = 17;
inline constexpr std::uint8_t kPathChallenge = 1;
inline constexpr std::uint8_t kPathResponse = 2;
inline constexpr std::uint8_t kUdpV2FromClient = 0;
inline constexpr std::uint8_t kUdpV2FromServer = 1;

// The associated-data label, shared with the server.
inline constexpr std::string_view kUdpV2AadLabel = "velt native udp v2 packet";
static_assert(kUdpV2AadLabel.size() == 25);

// What one received packet turned out to be.
struct UdpV2PathChallengeAnswer {
  base::Bytes packet;  // the sealed response, to be sent back to the server
};
struct UdpV2PathResponse {
  std::array<std::uint8_t, 16> token{};
};
using UdpV2Received = std::variant<TwxpDatagram, UdpV2PathChallengeAnswer, UdpV2PathResponse>;

class NativeUdpOwner {
 public:
  using TimePoint = base::Clock::TimePoint;

  // A new owner: packet counter 1, empty association table. Its validity
  // ends at `expires_at`, the canonical session's expiry. The keys go into
  // the AEAD contexts; the caller zeroes its key state afterwards.
  static std::shared_ptr<NativeUdpOwner> create(const UdpV2KeyState& keys, TimePoint expires_at);

  ~NativeUdpOwner();
  NativeUdpOwner(const NativeUdpOwner&) = delete;
  NativeUdpOwner& operator=(const NativeUdpOwner&) = delete;

  const std::array<std::uint8_t, 16>& routing_tag() const { return routing_tag_; }
  std::uint32_t key_epoch() const { return key_epoch_; }
  TimePoint expires_at() const { return expires_at_; }
  bool expired(TimePoint now) const { return now >= expires_at_; }

  // The next packet number to send; nothing once the counter has wrapped.
  std::optional<std::uint64_t> next_packet_number() const;

 private:
  struct ReplayRecord {
    std::uint32_t association = 0;
    std::uint64_t highest_packet_number = 0;
    std::bitset<128> replay_window;
  };

  NativeUdpOwner(const UdpV2KeyState& keys, TimePoint expires_at);

  // Lets tests move the packet counter to its end.
  friend struct NativeUdpOwnerTestAccess;
  friend base::Result<base::Bytes, NativeUdpError> seal_udp_v2_packet(NativeUdpOwner& owner, std::uint32_t association,
                                                                      base::ByteSpan payload);
  friend base::Result<UdpV2Received, NativeUdpError> open_udp_v2_packet(NativeUdpOwner& owner, base::ByteSpan packet,
                                                                        TimePoint now);
  base::Result<void, NativeUdpError> record_packet(std::uint32_t association, std::uint64_t packet_number);

  std::array<std::uint8_t, 16> routing_tag_;
  std::uint32_t key_epoch_;
  std::array<std::uint8_t, 4> client_nonce_prefix_;
  std::array<std::uint8_t, 4> server_nonce_prefix_;
  TimePoint expires_at_;

  // Sending: the next packet number, taken by compare-and-swap so that
  // threads sealing at once share nothing but this word; 0 once the last
  // number (UINT64_MAX) has been taken, since 0 is never a packet number.
  // The sealing itself runs on a client-key context of the pool. The word
  // has a cache line to itself, so taking a number does not also evict the
  // read-only fields every sealing thread reads.
  alignas(64) std::atomic<std::uint64_t> next_number_{1};
  alignas(64) std::unique_ptr<CipherPool> client_ciphers_;

  // Opening: the server-key contexts.
  std::unique_ptr<CipherPool> server_ciphers_;

  // Anti-replay: fixed storage, so recording a packet never allocates. On
  // lines of its own: every opened packet writes it, and sealing threads
  // read the pool pointers above.
  alignas(64) std::unique_ptr<PoisonableMutex> association_lock_;
  std::array<ReplayRecord, kUdpV2AssociationCapacity> associations_{};
  std::size_t association_count_ = 0;
};

// Seals one client packet for `association`. A refused association id or
// payload consumes no packet number.
base::Result<base::Bytes, NativeUdpError> seal_udp_v2_packet(NativeUdpOwner& owner, std::uint32_t association,
                                                             base::ByteSpan payload);

// Applies the receiving rules to one packet from the server: expiry, length,
// routing tag, key epoch, packet number, authentication, inner header,
// anti-replay, then path control (a challenge is answered) or the TWXP
// datagram with its association check.
base::Result<UdpV2Received, NativeUdpError> open_udp_v2_packet(NativeUdpOwner& owner, base::ByteSpan packet,
                                                               base::Clock::TimePoint now);

}  // namespace velt::veil
