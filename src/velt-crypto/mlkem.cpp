/*
 * Derives an ML-KEM-768 encapsulation key from a 32-byte seed. Hashing the seed gives a public
 * half, rho, and a secret half, sigma. Sigma yields the small polynomials s and e, which are moved
 * into the NTT domain; rho yields the matrix entries, sampled directly in that domain. Each row
 * accumulates matrix times s plus e, is packed at 12 bits per coefficient, and rho follows the
 * last row. Coefficients stay in 0 .. q-1 between steps, and both the arithmetic and the packing
 * rely on that.
 */
#include "velt/crypto/mlkem.hpp"

#include <vector>

#include "velt/base/secret.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/crypto/random.hpp"

namespace velt::crypto {
namespace {

constexpr int kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;    // ML-KEM-768
constexpr int kEta1 = 2;

using Poly = std::array<std::int32_t, kN>;

// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
int bit_rev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// Square-and-multiply. Reducing after each product keeps both factors below q, so no product nears
// the 64-bit limit; an exponent of 0 gives 1.
std::int32_t pow_mod(std::int64_t base, int exp) {
  std::int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return static_cast<std::int32_t>(r);
}

// zetas[i] = 17^BitRev7(i), gammas[i] = 17^(2 BitRev7(i) + 1), mod q.
struct Tables {
  std::array<std::int32_t, 128> zetas{};
  std::array<std::int32_t, 128> gammas{};
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = pow_mod(17, bit_rev7(i));
      gammas[i] = pow_mod(17, 2 * bit_rev7(i) + 1);
    }
  }
};

// Built on the first call; a function-local static is initialised once even when several threads
// arrive together.
const Tables& tables() {
  static const Tables t;
  return t;
}

// SampleNTT: rejection sampling of 12-bit values below q from SHAKE128(B).
Poly sample_ntt(const std::uint8_t (&b)[34], std::size_t first_squeeze) {
  // Three bytes give two candidates, so the length is cut to whole groups. A request below 3 would
  // become 0, and doubling 0 would never end the loop, hence the minimum of 3. The default 504
  // bytes give 336 candidates for 256 places.
  std::size_t squeeze = first_squeeze - first_squeeze % 3;
  if (squeeze == 0) squeeze = 3;
  std::vector<std::uint8_t> stream;
  for (;;) {
    stream.resize(squeeze);
    shake128(b, stream);
    Poly a{};
    int j = 0;
    for (std::size_t pos = 0; pos + 3 <= stream.size() && j < kN; pos += 3) {
      // The middle byte is shared: its low nibble tops d1, its high nibble starts d2. Bytes 34 12
      // 56 (hex) give d1 = 0x234 = 564 and d2 = 0x561 = 1377, both below q and kept.
      const int d1 = stream[pos] | ((stream[pos + 1] & 0x0f) << 8);
      const int d2 = (stream[pos + 1] >> 4) | (stream[pos + 2] << 4);
      if (d1 < kQ) a[j++] = d1;
      // d1 may just have filled the last place, so j is tested again to avoid writing past the
      // array.
      if (d2 < kQ && j < kN) a[j++] = d2;
    }
    if (j == kN) return a;
    squeeze *= 2;
  }
}

// SamplePolyCBD_eta with eta = 2 from 128 bytes.
Poly sample_cbd2(std::span<const std::uint8_t, 64 * kEta1> bytes) {
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    // Coefficient i uses bits 4i .. 4i+3: x from the first two, y from the last two.
    const int byte = bytes[i / 2];
    const int nib = (i % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
    const int x = (nib & 1) + ((nib >> 1) & 1);
    const int y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    // x - y lies in -2 .. 2; adding q first keeps the remainder non-negative, so -1 is stored as
    // 3328.
    f[i] = (x - y + kQ) % kQ;
  }
  return f;
}

// Transforms in place through seven layers, len 128 down to 2, using zetas 1 to 127 in order. It
// stops at pairs of coefficients, not single values, which is why multiply_ntt_acc works on pairs.
void ntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = z[i++];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = static_cast<std::int32_t>(zeta * f[j + len] % kQ);
        // Both results need the old f[j], so the upper half is written first and f[j] last.
        f[j + len] = (f[j] - t + kQ) % kQ;
        f[j] = (f[j] + t) % kQ;
      }
    }
  }
}

// h += f * g in the NTT domain (MultiplyNTTs, accumulated).
void multiply_ntt_acc(const Poly& f, const Poly& g, Poly& h) {
  const auto& gam = tables().gammas;
  for (int i = 0; i < 128; ++i) {
    const std::int64_t a0 = f[2 * i], a1 = f[2 * i + 1];
    const std::int64_t b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma: the X^2 term folds back into the
    // constant one, scaled by gam[i].
    const std::int64_t c0 = (a0 * b0 + (a1 * b1 % kQ) * gam[i]) % kQ;
    const std::int64_t c1 = (a0 * b1 + a1 * b0) % kQ;
    h[2 * i] = static_cast<std::int32_t>((h[2 * i] + c0) % kQ);
    h[2 * i + 1] = static_cast<std::int32_t>((h[2 * i + 1] + c1) % kQ);
  }
}

// Packs two coefficients into three bytes, 384 bytes per polynomial, in the layout sample_ntt
// reads: 0x234 and 0x561 become 34 12 56. Values must be reduced, as higher bits would be lost or
// spill into the neighbour.
void byte_encode12(const Poly& f, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(f[2 * i]);
    const std::uint32_t b = static_cast<std::uint32_t>(f[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | ((b & 0x0f) << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

}  // namespace

MlKem768EncapsKey mlkem768_encaps_key(std::span<const std::uint8_t, kMlKemSeedLen> d,
                                      std::size_t first_squeeze) {
  // (rho, sigma) = G(d || k)
  std::uint8_t g_in[kMlKemSeedLen + 1];
  std::copy(d.begin(), d.end(), g_in);
  // Hashing k along with the seed separates the parameter sets: the same d gives unrelated keys
  // for another k.
  g_in[kMlKemSeedLen] = static_cast<std::uint8_t>(kK);
  auto g = sha3_512(g_in);
  base::secure_zero(g_in, sizeof g_in);
  const std::uint8_t* rho = g.data();
  const std::uint8_t* sigma = g.data() + 32;

  // s and e: CBD_2 of PRF(sigma, N) = SHAKE256(sigma || N), N = 0 .. 2k-1.
  std::array<Poly, kK> s{}, e{};
  std::uint8_t prf_in[33];
  std::copy(sigma, sigma + 32, prf_in);
  std::array<std::uint8_t, 64 * kEta1> prf_out{};
  // One counter runs across both vectors, 0 .. 2 for s and 3 .. 5 for e, so no two polynomials
  // share a PRF input.
  for (int n = 0; n < 2 * kK; ++n) {
    prf_in[32] = static_cast<std::uint8_t>(n);
    shake256(prf_in, prf_out);
    (n < kK ? s[n] : e[n - kK]) = sample_cbd2(prf_out);
  }
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  // t_hat[i] = sum_j A_hat[i][j] * s_hat[j] + e_hat[i], A_hat[i][j] from rho || j || i.
  MlKem768EncapsKey ek{};
  std::uint8_t xof_in[34];
  std::copy(rho, rho + 32, xof_in);
  for (int i = 0; i < kK; ++i) {
    // Starting from e[i] adds the error term without a separate pass.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) {
      // Column goes before row; swapping them would build the transposed matrix and so a different
      // key.
      xof_in[32] = static_cast<std::uint8_t>(j);
      xof_in[33] = static_cast<std::uint8_t>(i);
      multiply_ntt_acc(sample_ntt(xof_in, first_squeeze), s[j], t);
    }
    byte_encode12(t, ek.data() + 384 * i);
  }
  // Three rows take 1152 bytes; the 32 of rho complete the 1184.
  std::copy(rho, rho + 32, ek.data() + 384 * kK);

  // The secret parts are not needed afterwards; do not leave them behind.
  base::secure_zero(s.data(), sizeof s);
  base::secure_zero(e.data(), sizeof e);
  base::secure_zero(prf_in, sizeof prf_in);
  base::secure_zero(prf_out.data(), prf_out.size());
  base::secure_zero(g.data(), g.size());
  return ek;
}

MlKem768EncapsKey generate_mlkem768_encaps_key() {
  base::SecretBytes d(kMlKemSeedLen);
  base::SecretBytes z(kMlKemSeedLen);
  random_fill(d.span());
  random_fill(z.span());  // drawn to keep the draw order of KeyGen; not needed for ek
  return mlkem768_encaps_key(std::span<const std::uint8_t, kMlKemSeedLen>(d.data(), kMlKemSeedLen));
}

}  // namespace velt::crypto
