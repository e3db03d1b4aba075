#pragma once
// Comparisons whose running time does not depend on the bytes compared.

#include <array>
#include <cstdint>
#include <span>

namespace velt::crypto {

// True exactly when all 16 byte pairs are equal; every pair is compared
// (through an optimisation barrier) and the results combined, no early exit.
bool ct_eq_16(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b);

// The same for any length; spans of different lengths compare unequal
// (lengths are not secret).
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velt::crypto
