#include "velt/crypto/constant_time.hpp"

namespace velt::crypto {
namespace {

// Keeps the compiler from reasoning about the value (and so from turning
// the loop into an early-exit comparison).
inline std::uint32_t barrier(std::uint32_t v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

bool ct_eq_n(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t all_equal = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t diff = barrier(static_cast<std::uint32_t>(a[i] ^ b[i]));
    // 1 when diff == 0, else 0, without a branch.
    const std::uint32_t eq = barrier(((diff | (0u - diff)) >> 31) ^ 1u);
    all_equal &= eq;
  }
  return barrier(all_equal) == 1;
}

}  // namespace

bool ct_eq_16(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) {
  return ct_eq_n(a.data(), b.data(), 16);
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return ct_eq_n(a.data(), b.data(), a.size());
}

}  // namespace velt::crypto
