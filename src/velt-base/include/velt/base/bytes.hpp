#pragma once
// Bounds-checked readers and writers over byte spans. A reader only moves
// forward; every read checks `remaining()` first, so no read can leave the
// span. Lengths taken from the wire are compared in 64-bit arithmetic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt::base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  bool has(std::uint64_t n) const { return n <= static_cast<std::uint64_t>(remaining()); }

  std::optional<std::uint8_t> read_u8();
  std::optional<std::uint16_t> read_u16_be();
  std::optional<std::uint32_t> read_u24_be();
  std::optional<std::uint32_t> read_u32_be();
  std::optional<std::uint64_t> read_u64_be();
  std::optional<std::uint16_t> read_u16_le();
  std::optional<std::uint32_t> read_u32_le();
  std::optional<std::uint64_t> read_u64_le();
  // The next n bytes, or nothing (and no movement) when fewer remain.
  std::optional<ByteSpan> read_bytes(std::uint64_t n);
  bool skip(std::uint64_t n);
  // Everything left.
  ByteSpan rest();
  ByteSpan peek_rest() const { return data_.subspan(pos_); }

 private:
  template <typename T, bool BigEndian>
  std::optional<T> read_int(std::size_t width);

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Appends to a growable buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes& out) : out_(&out) {}

  void write_u8(std::uint8_t v) { buf().push_back(v); }
  void write_u16_be(std::uint16_t v);
  void write_u24_be(std::uint32_t v);
  void write_u32_be(std::uint32_t v);
  void write_u64_be(std::uint64_t v);
  void write_u16_le(std::uint16_t v);
  void write_u32_le(std::uint32_t v);
  void write_u64_le(std::uint64_t v);
  void write_bytes(ByteSpan b) { buf().insert(buf().end(), b.begin(), b.end()); }
  void write_text(std::string_view s) { write_bytes(as_bytes(s)); }
  void write_zeros(std::size_t n) { buf().insert(buf().end(), n, 0); }
  // Overwrites a big-endian u16 / u24 written earlier (length prefixes).
  void patch_u16_be(std::size_t at, std::uint16_t v);
  void patch_u24_be(std::size_t at, std::uint32_t v);

  std::size_t size() const { return out_ ? out_->size() : own_.size(); }
  Bytes& bytes() { return buf(); }
  Bytes take() { return std::move(buf()); }

 private:
  Bytes& buf() { return out_ ? *out_ : own_; }
  const Bytes& buf() const { return out_ ? *out_ : own_; }

  Bytes own_;
  Bytes* out_ = nullptr;
};

std::string to_hex(ByteSpan b);
// The value of one hexadecimal digit (either case), or -1 when `c` is none.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Lower- or upper-case hex without separators; nothing on a bad digit or odd length.
std::optional<Bytes> from_hex(std::string_view hex);

}  // namespace velt::base
