#include "udp_v2_packets.hpp"

#include <algorithm>

#include <velt/base/secret.hpp>
#include <velt/crypto/hash.hpp>
#include <velt/crypto/hkdf.hpp>
#include <velt/veil/native_udp.hpp>
#include <velt/veil/protocol_labels.hpp>

namespace velt::peer {
namespace {

using base::err;

constexpr std::size_t kMaxAssociations = 64;

bool all_zero(base::ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

crypto::AeadCipher aes256gcm(const std::array<std::uint8_t, 32>& key) {
  return std::move(crypto::AeadCipher::create(crypto::AeadAlg::Aes256Gcm, key)).value();
}

base::Bytes associated_data(std::uint8_t direction, base::ByteSpan outer) {
  base::ByteWriter w;
  w.write_text(veil::kUdpV2AadLabel);
  w.write_u8(direction);
  w.write_bytes(outer);
  return w.take();
}

std::array<std::uint8_t, 12> nonce_of(const std::array<std::uint8_t, 4>& prefix, std::uint64_t number) {
  std::array<std::uint8_t, 12> n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  for (int i = 11; i >= 4; --i, number >>= 8) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number);
  return n;
}

}  // namespace

base::Result<veil::UdpV2KeyState, std::string> derive_udp_v2_keys(base::ByteSpan exporter, std::uint64_t session_id,
                                                                  std::uint32_t key_epoch) {
  if (exporter.size() != 32 || all_zero(exporter)) return err(std::string("exporter missing or all zero"));
  if (key_epoch == 0) return err(std::string("key epoch 0"));
  const auto label = base::as_bytes(veil::kUdpV2ExtractLabel);
  const auto prk1 = crypto::hkdf_extract_sha256(label, exporter);
  base::Bytes sid;
  base::ByteWriter(sid).write_u64_be(session_id);
  base::SecretBytes connection_id(16), client_binding(32), server_binding(32);
  veil::derive_udp_v2_context_key(prk1, base::as_bytes(veil::kUdpV2ConnectionIdLabel), sid, connection_id.span());
  veil::derive_udp_v2_context_key(prk1, base::as_bytes(veil::kUdpV2ClientBindingLabel), sid, client_binding.span());
  veil::derive_udp_v2_context_key(prk1, base::as_bytes(veil::kUdpV2ServerBindingLabel), sid, server_binding.span());
  if (all_zero(connection_id.span()) || all_zero(client_binding.span()) || all_zero(server_binding.span()))
    return err(std::string("all-zero binding value"));

  base::ByteWriter bindings;
  bindings.write_bytes(client_binding.span());
  bindings.write_bytes(server_binding.span());
  base::ByteWriter context;
  context.write_u16_be(2);
  context.write_u64_be(session_id);
  context.write_u32_be(key_epoch);
  context.write_bytes(connection_id.span());
  context.write_bytes(crypto::sha256(bindings.bytes()));
  base::ByteWriter salt_input;
  salt_input.write_bytes(label);
  salt_input.write_bytes(bindings.bytes());
  const auto salt2 = crypto::sha256(salt_input.bytes());
  base::secure_zero(bindings.bytes().data(), bindings.bytes().size());
  base::secure_zero(salt_input.bytes().data(), salt_input.bytes().size());
  const auto prk2 = crypto::hkdf_extract_sha256(base::ByteSpan(salt2), exporter);

  veil::UdpV2KeyState keys;
  const base::Bytes& ctx = context.bytes();
  veil::derive_udp_v2_context_key(prk2, base::as_bytes(veil::kUdpV2ClientKeyLabel), ctx, keys.client_key);
  veil::derive_udp_v2_context_key(prk2, base::as_bytes(veil::kUdpV2ServerKeyLabel), ctx, keys.server_key);
  veil::derive_udp_v2_context_key(prk2, base::as_bytes(veil::kUdpV2RoutingTagLabel), ctx, keys.routing_tag);
  veil::derive_udp_v2_context_key(prk2, base::as_bytes(veil::kUdpV2ClientNonceLabel), ctx, keys.client_nonce_prefix);
  veil::derive_udp_v2_context_key(prk2, base::as_bytes(veil::kUdpV2ServerNonceLabel), ctx, keys.server_nonce_prefix);
  keys.key_epoch = key_epoch;
  base::secure_zero(context.bytes().data(), context.bytes().size());
  return keys;
}

ServerUdpV2Session::ServerUdpV2Session(const veil::UdpV2KeyState& keys)
    : routing_tag_(keys.routing_tag),
      key_epoch_(keys.key_epoch),
      client_prefix_(keys.client_nonce_prefix),
      server_prefix_(keys.server_nonce_prefix),
      client_cipher_(aes256gcm(keys.client_key)),
      server_cipher_(aes256gcm(keys.server_key)) {}

base::Result<ClientUdpPacket, std::string> ServerUdpV2Session::open(base::ByteSpan packet) {
  if (packet.size() < veil::kUdpV2Overhead || packet.size() > veil::kUdpV2MaxPacket)
    return err("packet of " + std::to_string(packet.size()) + " bytes");
  if (!std::equal(routing_tag_.begin(), routing_tag_.end(), packet.begin())) return err(std::string("routing tag"));
  base::ByteReader outer(packet.subspan(16, 12));
  const std::uint32_t epoch = *outer.read_u32_be();
  const std::uint64_t number = *outer.read_u64_be();
  if (epoch != key_epoch_) return err("key epoch " + std::to_string(epoch));
  if (number == 0) return err(std::string("packet number 0"));
  const auto sealed = packet.subspan(veil::kUdpV2OuterHeaderLen);
  base::Bytes plain(sealed.size() - crypto::kAeadTagLen);
  const auto aad = associated_data(veil::kUdpV2FromClient, packet.first(veil::kUdpV2OuterHeaderLen));
  if (!client_cipher_.open(nonce_of(client_prefix_, number), aad, sealed, plain))
    return err(std::string("authentication failed"));
  base::ByteReader inner(plain);
  ClientUdpPacket out;
  out.association = *inner.read_u32_be();
  const std::uint8_t flags = *inner.read_u8();
  const std::uint16_t declared = *inner.read_u16_be();
  if (out.association == 0) return err(std::string("association 0"));
  if (flags != 0) return err("flags " + std::to_string(flags));
  if (declared != inner.remaining()) return err(std::string("payload length mismatch"));
  VELT_TRY(record(out.association, number));
  const auto rest = inner.rest();
  out.packet_number = number;
  out.payload.assign(rest.begin(), rest.end());
  return out;
}

base::Result<void, std::string> ServerUdpV2Session::record(std::uint32_t association, std::uint64_t number) {
  auto it = windows_.find(association);
  if (it == windows_.end()) {
    if (windows_.size() == kMaxAssociations) return err(std::string("association table full"));
    Window w;
    w.highest = number;
    w.seen.set(0);
    windows_.emplace(association, w);
    return {};
  }
  Window& w = it->second;
  if (number > w.highest) {
    const std::uint64_t shift = number - w.highest;
    if (shift >= 128) w.seen.reset();
    else w.seen <<= static_cast<std::size_t>(shift);
    w.seen.set(0);
    w.highest = number;
    return {};
  }
  const std::uint64_t distance = w.highest - number;
  if (distance >= 128) return err(std::string("packet too old"));
  if (w.seen.test(static_cast<std::size_t>(distance))) return err(std::string("replayed packet"));
  w.seen.set(static_cast<std::size_t>(distance));
  return {};
}

base::Result<base::Bytes, std::string> ServerUdpV2Session::seal(std::uint32_t association, base::ByteSpan payload) {
  if (association == 0) return err(std::string("association 0"));
  if (payload.size() > veil::kUdpV2MaxPayload) return err(std::string("payload too large"));
  if (next_number_ == 0) return err(std::string("packet numbers used up"));
  const std::uint64_t number = next_number_++;  // wraps to 0 after the last: used up
  base::ByteWriter w;
  w.write_bytes(routing_tag_);
  w.write_u32_be(key_epoch_);
  w.write_u64_be(number);
  base::ByteWriter inner;
  inner.write_u32_be(association);
  inner.write_u8(0);
  inner.write_u16_be(static_cast<std::uint16_t>(payload.size()));
  inner.write_bytes(payload);
  const auto aad = associated_data(veil::kUdpV2FromServer, w.bytes());
  base::Bytes out = w.take();
  const std::size_t at = out.size();
  out.resize(at + inner.size() + crypto::kAeadTagLen);
  server_cipher_.seal(nonce_of(server_prefix_, number), aad, inner.bytes(),
                      base::MutableByteSpan(out.data() + at, out.size() - at));
  return out;
}

base::Bytes path_control_message(std::uint8_t type, const std::array<std::uint8_t, 16>& token) {
  base::ByteWriter w;
  w.write_u8(type);
  w.write_bytes(token);
  return w.take();
}

}  // namespace velt::peer
