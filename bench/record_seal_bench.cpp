// Sealing and opening of full 16 KiB application records, per suite. Compare
// with `openssl speed -evp <cipher> -bytes 16384` (bench/record_seal_vs_openssl).

#include <benchmark/benchmark.h>

#include "velt/veil/key_schedule.hpp"
#include "velt/veil/record_layer.hpp"

namespace {

using namespace velt;
using veil::RecordProtection;

constexpr std::size_t kPlain = veil::kMaxRecordPlaintext + 1;  // data plus inner type

// The secret is as long as the suite's hash output: 48 bytes for SHA-384, 32 for the two SHA-256
// suites. Its fixed fill yields equal keys on every call, so BM_Open can seal with one object and
// open with another.
RecordProtection keys(std::uint16_t suite) {
  const base::Bytes secret(suite == veil::kTlsAes256GcmSha384 ? 48 : 32, 0x5c);
  return veil::derive_traffic_keys(secret, suite).value();
}

void BM_Seal(benchmark::State& state) {
  const auto suite = static_cast<std::uint16_t>(state.range(0));
  RecordProtection k = keys(suite);
  // One buffer serves as plaintext and output, with room for the tag after the first kPlain bytes.
  // Each pass encrypts the ciphertext left by the pass before, so only the first sees the 0x61
  // fill.
  base::Bytes record(kPlain + veil::kRecordTagLen, 0x61);
  const auto header = veil::application_record_header(record.size());
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // The sequence number moves on each pass because these AEAD ciphers must not reuse a nonce
    // under one key.
    const auto nonce = veil::record_nonce(k.iv, seq++);
    veil::seal_tls_record_into(k, nonce, header, base::ByteSpan(record).first(kPlain), record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPlain);
}

void BM_Open(benchmark::State& state) {
  const auto suite = static_cast<std::uint16_t>(state.range(0));
  RecordProtection w = keys(suite), r = keys(suite);
  base::Bytes plain(kPlain, 0x61);
  const auto header = veil::application_record_header(plain.size() + veil::kRecordTagLen);
  // The bare IV is the nonce both here and in the loop, so this one record opens again on every
  // pass.
  const base::Bytes sealed = veil::seal_tls_record(w, w.iv, header, plain);
  base::Bytes out(kPlain);
  for (auto _ : state) {
    // Opening in place would destroy the input; open into a second buffer.
    const bool ok = r.cipher.open(r.iv, header, sealed, out);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPlain);
}

BENCHMARK(BM_Seal)->Arg(veil::kTlsAes128GcmSha256)->Arg(veil::kTlsAes256GcmSha384)->Arg(veil::kTlsChaCha20Poly1305Sha256);
BENCHMARK(BM_Open)->Arg(veil::kTlsAes128GcmSha256)->Arg(veil::kTlsAes256GcmSha384)->Arg(veil::kTlsChaCha20Poly1305Sha256);

}  // namespace

BENCHMARK_MAIN();
