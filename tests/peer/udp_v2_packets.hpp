#pragma once
// The server's half of native UDP v2: the owner key material of a canonical
// session (derived the way both sides do, from the connection's exporter,
// the session id and the key epoch), opening the packets a client sends
// (client key, client nonce prefix, direction byte 0) and sealing the
// server's packets (server key, server nonce prefix, direction byte 1) under
// one server packet counter per session.
//
// Not thread-safe: one session belongs to the native UDP endpoint's thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <string>

#include <velt/base/bytes.hpp>
#include <velt/base/result.hpp>
#include <velt/crypto/aead.hpp>
#include <velt/veil/derivations.hpp>

namespace velt::peer {

// The owner key material of one session. Fails on an all-zero exporter, a
// zero key epoch or an all-zero intermediate value.
base::Result<veil::UdpV2KeyState, std::string> derive_udp_v2_keys(base::ByteSpan exporter, std::uint64_t session_id,
                                                                  std::uint32_t key_epoch);

// One opened client packet.
struct ClientUdpPacket {
  std::uint32_t association = 0;
  std::uint64_t packet_number = 0;
  base::Bytes payload;  // a TWXP datagram, or a path-control message on 0xFFFFFFFF
};

class ServerUdpV2Session {
 public:
  explicit ServerUdpV2Session(const veil::UdpV2KeyState& keys);

  const std::array<std::uint8_t, 16>& routing_tag() const { return routing_tag_; }
  std::uint32_t key_epoch() const { return key_epoch_; }

  // Length, routing tag, key epoch, packet number, authentication, inner
  // header, then the replay window of the association (128 numbers, at most
  // 64 associations). The error text names the rule that failed.
  base::Result<ClientUdpPacket, std::string> open(base::ByteSpan packet);
  // Seals `payload` for `association` with the next server packet number.
  base::Result<base::Bytes, std::string> seal(std::uint32_t association, base::ByteSpan payload);

 private:
  struct Window {
    std::uint64_t highest = 0;
    std::bitset<128> seen;
  };
  base::Result<void, std::string> record(std::uint32_t association, std::uint64_t number);

  std::array<std::uint8_t, 16> routing_tag_{};
  std::uint32_t key_epoch_ = 0;
  std::array<std::uint8_t, 4> client_prefix_{};
  std::array<std::uint8_t, 4> server_prefix_{};
  crypto::AeadCipher client_cipher_;  // opens what the client sent
  crypto::AeadCipher server_cipher_;  // seals what the server sends
  std::uint64_t next_number_ = 1;
  std::map<std::uint32_t, Window> windows_;
};

// A path-control message: type (1 challenge, 2 response) and a 16-byte token.
base::Bytes path_control_message(std::uint8_t type, const std::array<std::uint8_t, 16>& token);

}  // namespace velt::peer
