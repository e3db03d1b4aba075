// Native UDP packets from the upstream: the receiving rules of the v2 format
// and the legacy format. The first input byte picks a mode: raw packets
// (header, tag and length checks) or packets sealed with the right server
// key around fuzzed inner bytes, so the inner header, the anti-replay window
// and the path-control answers are reached too.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_check.hpp"
#include "velt/crypto/aead.hpp"
#include "velt/veil/derivations.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt/veil/native_udp_legacy.hpp"

namespace {

using velt::base::Bytes;
using velt::base::ByteSpan;

constexpr std::uint32_t kEpoch = 6;
constexpr std::array<std::uint8_t, 4> kServerPrefix{0x5A, 0x5B, 0x5C, 0x5D};

std::array<std::uint8_t, 32> filled(std::uint8_t start) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

struct Fixture {
  velt::veil::UdpV2KeyState keys;
  std::shared_ptr<velt::veil::NativeUdpOwner> owner;
  std::shared_ptr<velt::veil::LegacyNativeUdpOwner> legacy;
  velt::crypto::AeadCipher server_seal;
  velt::base::Clock::TimePoint now = velt::base::SystemClock().now();

  static Fixture& get() {
    static Fixture f;
    return f;
  }

 private:
  Fixture()
      : server_seal(*velt::crypto::AeadCipher::create(velt::crypto::AeadAlg::Aes256Gcm,
                                                      ByteSpan(filled(0x80)))) {
    keys.client_key = filled(0x00);
    keys.server_key = filled(0x80);
    for (std::size_t i = 0; i < 16; ++i) keys.routing_tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    keys.key_epoch = kEpoch;
    keys.client_nonce_prefix = {0xC1, 0xC2, 0xC3, 0xC4};
    keys.server_nonce_prefix = kServerPrefix;
    owner = velt::veil::NativeUdpOwner::create(keys, now + std::chrono::hours(1));
    legacy = velt::veil::LegacyNativeUdpOwner::create(filled(0x40));
  }
};

// Header (routing tag, epoch, packet number) and the inner bytes sealed as
// the server seals them.
Bytes server_packet(Fixture& f, std::uint64_t number, ByteSpan inner) {
  Bytes header(f.keys.routing_tag.begin(), f.keys.routing_tag.end());
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(kEpoch >> (8 * i)));
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  Bytes nonce(kServerPrefix.begin(), kServerPrefix.end());
  nonce.insert(nonce.end(), header.end() - 8, header.end());
  Bytes aad(velt::veil::kUdpV2AadLabel.begin(), velt::veil::kUdpV2AadLabel.end());
  aad.push_back(velt::veil::kUdpV2FromServer);
  aad.insert(aad.end(), header.begin(), header.end());
  Bytes packet = header;
  packet.resize(header.size() + inner.size() + velt::crypto::kAeadTagLen);
  f.server_seal.seal(ByteSpan(nonce), ByteSpan(aad), inner,
                     velt::base::MutableByteSpan(packet).subspan(header.size()));
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = Fixture::get();
  const ByteSpan input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)velt::veil::open_udp_v2_packet(*f.owner, input, f.now);
      break;
    case 1: {
      if (input.size() < 8) break;
      std::uint64_t number = 0;
      for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | input[i];
      const Bytes packet = server_packet(f, number, input.subspan(8));
      auto received = velt::veil::open_udp_v2_packet(*f.owner, ByteSpan(packet), f.now);
      // An authentic packet that was accepted once is a replay the second time.
      if (received) FUZZ_CHECK(!velt::veil::open_udp_v2_packet(*f.owner, ByteSpan(packet), f.now));
      break;
    }
    default:
      (void)velt::veil::receive_legacy_udp_datagram(*f.legacy, input);
      if (auto sealed = velt::veil::seal_legacy_udp_datagram(*f.legacy, input)) {
        auto opened = velt::veil::open_legacy_udp_datagram(*f.legacy, ByteSpan(*sealed));
        FUZZ_CHECK(opened.ok());
        FUZZ_CHECK(*opened == Bytes(input.begin(), input.end()));
      }
      break;
  }
  return 0;
}
