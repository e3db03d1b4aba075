#pragma once
// Big-endian loads and stores at a position the caller has already checked:
// fixed-layout headers on per-packet paths, where a bounds check per field
// would cost. Everything else reads through ByteReader, which checks first
// and then loads with these.
//
// Each byte is a term of one expression (no loop), so the compiler turns a
// load into one machine load and a byte swap.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velt::base {

namespace detail {

template <typename T, std::size_t... I>
constexpr T load_be(const std::uint8_t* p, std::index_sequence<I...>) {
  return static_cast<T>(((static_cast<T>(p[I]) << (8 * (sizeof...(I) - 1 - I))) | ...));
}

template <typename T, std::size_t... I>
constexpr void store_be(std::uint8_t* p, T v, std::index_sequence<I...>) {
  ((p[I] = static_cast<std::uint8_t>(v >> (8 * (sizeof...(I) - 1 - I)))), ...);
}

}  // namespace detail

// The `N` bytes at `p` as one number, most significant byte first.
template <typename T, std::size_t N>
constexpr T load_be(const std::uint8_t* p) {
  static_assert(N >= 1 && N <= sizeof(T));
  return detail::load_be<T>(p, std::make_index_sequence<N>{});
}

// `v` as `N` bytes at `p`, most significant byte first.
template <typename T, std::size_t N>
constexpr void store_be(std::uint8_t* p, T v) {
  static_assert(N >= 1 && N <= sizeof(T));
  detail::store_be<T>(p, v, std::make_index_sequence<N>{});
}

constexpr std::uint16_t load_u16_be(const std::uint8_t* p) { return load_be<std::uint16_t, 2>(p); }
constexpr std::uint32_t load_u24_be(const std::uint8_t* p) { return load_be<std::uint32_t, 3>(p); }
constexpr std::uint32_t load_u32_be(const std::uint8_t* p) { return load_be<std::uint32_t, 4>(p); }
constexpr std::uint64_t load_u64_be(const std::uint8_t* p) { return load_be<std::uint64_t, 8>(p); }
constexpr void store_u16_be(std::uint8_t* p, std::uint16_t v) { store_be<std::uint16_t, 2>(p, v); }
constexpr void store_u24_be(std::uint8_t* p, std::uint32_t v) { store_be<std::uint32_t, 3>(p, v); }
constexpr void store_u32_be(std::uint8_t* p, std::uint32_t v) { store_be<std::uint32_t, 4>(p, v); }
constexpr void store_u64_be(std::uint8_t* p, std::uint64_t v) { store_be<std::uint64_t, 8>(p, v); }

}  // namespace velt::base
