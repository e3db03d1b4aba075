/*
 * Checks that ML-KEM-768 encapsulation keys are derived correctly from a 32-byte seed. Vectors
 * loaded from a text file pin whole keys, while other tests look at the layout: 1152 bytes of
 * packed coefficients followed by the 32-byte rho. The last test swaps in a repeatable random
 * source to pin the order of the draws.
 */
#include "velt/crypto/mlkem.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/crypto/random.hpp"

namespace velt::crypto {
namespace {

struct Kat {
  Bytes d, z, ek;
};

// Answers made once by an independent implementation (see
// mlkem_vectors/generate.mjs).
std::vector<Kat> load_kats() {
  // A file that cannot be opened gives an empty list rather than an error, so callers have to
  // check the count.
  std::ifstream in(VELT_SOURCE_DIR "/tests/velt-crypto/mlkem_vectors/mlkem768_keygen.txt");
  std::vector<Kat> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string d, z, ek;
    fields >> d >> z >> ek;
    out.push_back({base::from_hex(d).value(), base::from_hex(z).value(), base::from_hex(ek).value()});
  }
  return out;
}

// The span borrows the first 32 bytes, so b must hold at least that many and outlive the span.
std::span<const std::uint8_t, 32> seed(const Bytes& b) {
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

TEST(MlKem768, KnownAnswersFromIndependentImplementation) {
  const auto kats = load_kats();
  // Stops here on a missing or shortened file, since the loop below would otherwise pass with
  // nothing compared.
  ASSERT_EQ(kats.size(), 16u);
  for (std::size_t i = 0; i < kats.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kats[i].ek.size(), kMlKem768EncapsKeyLen);
    const MlKem768EncapsKey ek = mlkem768_encaps_key(seed(kats[i].d));
    EXPECT_EQ(base::to_hex(ek), base::to_hex(kats[i].ek));
  }
}

TEST(MlKem768, TailIsRhoOfFips203DomainSeparatedHash) {
  // FIPS 203 hashes d || k (k = 3); the pre-standard round-3 scheme hashed d
  // alone and would give a different rho.
  for (std::uint8_t fill : {0x00, 0x5a, 0xff}) {
    const Bytes d(32, fill);
    Bytes d_k = d;
    d_k.push_back(0x03);
    const auto g = sha3_512(d_k);
    const auto g_round3 = sha3_512(d);
    const MlKem768EncapsKey ek = mlkem768_encaps_key(seed(d));
    // Three polynomials of 256 twelve-bit coefficients take 3 * 384 = 1152 bytes, so rho starts
    // there. It is the first half of the 64-byte hash.
    EXPECT_EQ(base::to_hex(ByteSpan(ek).subspan(1152)), base::to_hex(ByteSpan(g).first(32)));
    EXPECT_NE(base::to_hex(ByteSpan(ek).subspan(1152)), base::to_hex(ByteSpan(g_round3).first(32)));
  }
}

TEST(MlKem768, CoefficientsAreBelowTheModulus) {
  DeterministicRandom rng(99);
  for (int n = 0; n < 100; ++n) {
    Bytes d(32);
    rng.fill(d);
    const MlKem768EncapsKey ek = mlkem768_encaps_key(seed(d));
    for (std::size_t i = 0; i < 1152; i += 3) {
      // Three bytes pack two coefficients, low bits first: 34 12 ab in hex gives a = 0x234 and b =
      // 0xab1. Twelve bits reach 4095, so the packing alone does not keep values below 3329.
      const int a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
      const int b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
      ASSERT_LT(a, 3329) << "seed " << n << " offset " << i;
      ASSERT_LT(b, 3329) << "seed " << n << " offset " << i;
    }
  }
}

TEST(MlKem768, LongerSqueezeFallbackGivesTheSameKey) {
  const auto kats = load_kats();
  ASSERT_FALSE(kats.empty());
  // Sampling 256 coefficients takes at least 384 bytes, so 3 and 168 fall short of one polynomial
  // while 2000 is ample.
  for (std::size_t first : {std::size_t{3}, std::size_t{168}, std::size_t{400}, std::size_t{2000}}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(base::to_hex(mlkem768_encaps_key(seed(kats[2].d), first)), base::to_hex(kats[2].ek));
  }
}

TEST(MlKem768, GeneratedKeyDrawsDThenZ) {
  DeterministicRandom rng(5);
  // Declared after rng, so the source is put back before rng is destroyed.
  ScopedRandomSource scope(rng);
  const MlKem768EncapsKey ek = generate_mlkem768_encaps_key();
  EXPECT_EQ(rng.draw_sizes(), (std::vector<std::size_t>{32, 32}));
  // The first draw is d: replaying it gives the same key.
  DeterministicRandom replay(5);
  Bytes d(32);
  replay.fill(d);
  EXPECT_EQ(base::to_hex(ek), base::to_hex(mlkem768_encaps_key(seed(d))));
}

}  // namespace
}  // namespace velt::crypto
