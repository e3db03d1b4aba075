// Native UDP v2 sealing and opening of 1200-byte payloads, in packets per
// second: sealing on one thread and on 8 threads sharing one owner (they
// share only its packet counter; each seals on its own context), the same
// on owners of their own (the machine's ceiling for the shared case), opening
// with the full receiving rules
// (anti-replay and TWXP datagram decoding included), and the legacy format.
//
//   cmake --preset release && cmake --build --preset release --target native_udp_seal_bench
//   build/release/bench/native_udp_seal_bench

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "velt/veil/native_udp.hpp"
#include "velt/veil/native_udp_datagram.hpp"
#include "velt/veil/native_udp_legacy.hpp"

namespace {

using velt::base::Bytes;
using namespace velt::veil;

constexpr std::size_t kPayload = 1200;
constexpr std::uint32_t kAssociation = 8;

UdpV2KeyState bench_keys() {
  UdpV2KeyState k;
  k.client_key.fill(0x11);
  k.server_key.fill(0x22);
  k.routing_tag.fill(0x33);
  k.key_epoch = 1;
  k.client_nonce_prefix = {1, 2, 3, 4};
  k.server_nonce_prefix = {5, 6, 7, 8};
  return k;
}

const velt::base::Clock::TimePoint kNow = velt::base::SystemClock().now();
const velt::base::Clock::TimePoint kExpiry = kNow + std::chrono::hours(24);

std::shared_ptr<NativeUdpOwner> new_owner() { return NativeUdpOwner::create(bench_keys(), kExpiry); }

// Server packets 1..count for one association, sealed with raw OpenSSL calls
// (the server side of the format).
std::vector<Bytes> server_packets(std::size_t count) {
  const auto keys = bench_keys();
  auto datagram = encode_twxp_datagram({kAssociation, velt::net::TargetAddr::ipv4({10, 0, 0, 1}), 27015, Bytes(kPayload, 0x5A)});
  std::vector<Bytes> out;
  out.reserve(count);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, keys.server_key.data(), nullptr);
  for (std::uint64_t n = 1; n <= count; ++n) {
    Bytes p(kUdpV2OuterHeaderLen);
    std::copy(keys.routing_tag.begin(), keys.routing_tag.end(), p.begin());
    for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(keys.key_epoch >> (8 * (3 - i)));
    for (int i = 0; i < 8; ++i) p[20 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    const std::array<std::uint8_t, 7> inner_head = {0, 0, 0, kAssociation, 0,
                                                    static_cast<std::uint8_t>(datagram->size() >> 8),
                                                    static_cast<std::uint8_t>(datagram->size())};
    Bytes inner(inner_head.size() + datagram->size());
    std::copy(datagram->begin(), datagram->end(), std::copy(inner_head.begin(), inner_head.end(), inner.begin()));
    // Sized once and filled in place: label, direction, outer header.
    Bytes aad(kUdpV2AadLabel.size() + 1 + p.size());
    auto direction = std::copy(kUdpV2AadLabel.begin(), kUdpV2AadLabel.end(), aad.begin());
    *direction = kUdpV2FromServer;
    std::copy(p.begin(), p.end(), direction + 1);
    std::array<std::uint8_t, 12> nonce{};
    std::copy(keys.server_nonce_prefix.begin(), keys.server_nonce_prefix.end(), nonce.begin());
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    const std::size_t at = p.size();
    p.resize(at + inner.size() + 16);
    EVP_EncryptUpdate(ctx, p.data() + at, &len, inner.data(), static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(ctx, p.data() + at + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.data() + at + inner.size());
    out.push_back(std::move(p));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void BM_SealUdpV2Packet(benchmark::State& state) {
  static std::shared_ptr<NativeUdpOwner> shared;
  if (state.thread_index() == 0) shared = new_owner();
  const Bytes payload(kPayload, 0x42);
  for (auto _ : state) {
    auto packet = seal_udp_v2_packet(*shared, kAssociation + static_cast<std::uint32_t>(state.thread_index()), payload);
    if (!packet) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_SealUdpV2Packet)->Threads(1)->Threads(8)->UseRealTime();

// The same with nothing shared at all: each thread seals on an owner of its
// own. The ratio of the shared case to this one is what sharing costs.
void BM_SealUdpV2PacketUnshared(benchmark::State& state) {
  const auto own = new_owner();
  const Bytes payload(kPayload, 0x42);
  for (auto _ : state) {
    auto packet = seal_udp_v2_packet(*own, kAssociation, payload);
    if (!packet) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_SealUdpV2PacketUnshared)->Threads(1)->Threads(8)->UseRealTime();

void BM_SealNativeUdpDatagram(benchmark::State& state) {
  const NativeUdpOwnerRef owner = new_owner();
  const Bytes payload(kPayload, 0x42);
  const auto target = velt::net::TargetAddr::ipv4({10, 0, 0, 1});
  for (auto _ : state) {
    auto packet = seal_native_udp_datagram(owner, kAssociation, target, 27015, payload, kNow);
    if (!packet) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_SealNativeUdpDatagram);

void BM_OpenUdpV2Packet(benchmark::State& state) {
  static const std::vector<Bytes> packets = server_packets(1 << 15);
  auto owner = new_owner();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == packets.size()) {
      // Every packet number was seen: start over with a fresh replay table.
      state.PauseTiming();
      owner = new_owner();
      next = 0;
      state.ResumeTiming();
    }
    auto received = open_udp_v2_packet(*owner, packets[next++], kNow);
    if (!received) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_OpenUdpV2Packet);

void BM_LegacySealAndOpen(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x44);
  auto owner = LegacyNativeUdpOwner::create(key);
  const Bytes plain(kPayload + 13, 0x42);
  for (auto _ : state) {
    auto packet = seal_legacy_udp_datagram(*owner, plain);
    auto opened = open_legacy_udp_datagram(*owner, *packet);
    if (!opened) state.SkipWithError("legacy open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegacySealAndOpen);

}  // namespace

BENCHMARK_MAIN();
