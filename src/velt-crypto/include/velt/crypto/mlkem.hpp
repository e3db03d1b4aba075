#pragma once
// ML-KEM-768 key generation (FIPS 203, ML-KEM.KeyGen). Only the
// encapsulation key is produced: the hybrid key share carries it, and the
// decapsulation key is never used, so it is not computed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velt::crypto {

inline constexpr std::size_t kMlKem768EncapsKeyLen = 1184;  // ByteEncode12(t) || rho
inline constexpr std::size_t kMlKemSeedLen = 32;

using MlKem768EncapsKey = std::array<std::uint8_t, kMlKem768EncapsKeyLen>;

// Bytes squeezed from SHAKE128 for one matrix entry before the first try;
// when rejection sampling needs more, the stream is recomputed longer
// (SHAKE output is prefix-stable, so the result does not change).
inline constexpr std::size_t kMlKemFirstSqueeze = 3 * 168;

// The encapsulation key of ML-KEM.KeyGen_internal(d, z): it depends on d
// only. `first_squeeze` exists so tests can force the longer-squeeze path.
MlKem768EncapsKey mlkem768_encaps_key(std::span<const std::uint8_t, kMlKemSeedLen> d,
                                      std::size_t first_squeeze = kMlKemFirstSqueeze);

// ML-KEM.KeyGen with fresh randomness: draws d (32 bytes), then z (32 bytes)
// from the random source, returns the encapsulation key and zeroes d and z.
MlKem768EncapsKey generate_mlkem768_encaps_key();

}  // namespace velt::crypto
