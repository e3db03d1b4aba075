/*
 * Reads and writes integers and byte runs in a fixed byte order, and converts bytes to and from
 * hex text. Reads check the remaining length first and move the position only on success, so a
 * failed read can be followed by another attempt from the same place. Writes append to the
 * writer's buffer, while patches overwrite a field already there.
 */
#include "velt/base/bytes.hpp"

#include "velt/base/big_endian.hpp"

namespace velt::base {

namespace {

template <typename T, std::size_t N>
std::optional<T> read_be(ByteReader& r) {
  // read_bytes does the bounds check and the advance, so the load below always has N bytes to work
  // on.
  const auto bytes = r.read_bytes(N);
  if (!bytes) return std::nullopt;
  return load_be<T, N>(bytes->data());
}

}  // namespace

// The little-endian reads; the big-endian ones load through read_be.
template <typename T, bool BigEndian>
std::optional<T> ByteReader::read_int(std::size_t width) {
  static_assert(!BigEndian);
  if (remaining() < width) return std::nullopt;
  T v = 0;
  // Walks from the last byte down, as the most significant comes last: 34 12 gives 0x12, then
  // 0x1234.
  for (std::size_t i = width; i-- > 0;) v = static_cast<T>((v << 8) | data_[pos_ + i]);
  pos_ += width;
  return v;
}

std::optional<std::uint8_t> ByteReader::read_u8() { return read_be<std::uint8_t, 1>(*this); }
std::optional<std::uint16_t> ByteReader::read_u16_be() { return read_be<std::uint16_t, 2>(*this); }
std::optional<std::uint32_t> ByteReader::read_u24_be() { return read_be<std::uint32_t, 3>(*this); }
std::optional<std::uint32_t> ByteReader::read_u32_be() { return read_be<std::uint32_t, 4>(*this); }
std::optional<std::uint64_t> ByteReader::read_u64_be() { return read_be<std::uint64_t, 8>(*this); }
std::optional<std::uint16_t> ByteReader::read_u16_le() { return read_int<std::uint16_t, false>(2); }
std::optional<std::uint32_t> ByteReader::read_u32_le() { return read_int<std::uint32_t, false>(4); }
std::optional<std::uint64_t> ByteReader::read_u64_le() { return read_int<std::uint64_t, false>(8); }

std::optional<ByteSpan> ByteReader::read_bytes(std::uint64_t n) {
  if (!has(n)) return std::nullopt;
  // The result is a view into the reader's input, not a copy, so it is valid only as long as those
  // bytes are.
  ByteSpan out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

bool ByteReader::skip(std::uint64_t n) {
  if (!has(n)) return false;
  pos_ += static_cast<std::size_t>(n);
  return true;
}

ByteSpan ByteReader::rest() {
  ByteSpan out = data_.subspan(pos_);
  // Leaves the reader at the end; a second call returns an empty span.
  pos_ = data_.size();
  return out;
}

namespace {
template <typename T, std::size_t N>
void put_be(Bytes& out, T v) {
  out.resize(out.size() + N);
  // After the resize the new field starts at the old end: 5 bytes grown by 2 makes 7, and the
  // store goes to offset 5.
  store_be<T, N>(out.data() + out.size() - N, v);
}
template <typename T>
void put_le(Bytes& out, T v, std::size_t width) {
  // Lowest byte first: 0x1234 with width 2 appends 34, then 12.
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

void ByteWriter::write_u16_be(std::uint16_t v) { put_be<std::uint16_t, 2>(buf(), v); }
void ByteWriter::write_u24_be(std::uint32_t v) { put_be<std::uint32_t, 3>(buf(), v); }
void ByteWriter::write_u32_be(std::uint32_t v) { put_be<std::uint32_t, 4>(buf(), v); }
void ByteWriter::write_u64_be(std::uint64_t v) { put_be<std::uint64_t, 8>(buf(), v); }
void ByteWriter::write_u16_le(std::uint16_t v) { put_le(buf(), v, 2); }
void ByteWriter::write_u32_le(std::uint32_t v) { put_le(buf(), v, 4); }
void ByteWriter::write_u64_le(std::uint64_t v) { put_le(buf(), v, 8); }

void ByteWriter::patch_u16_be(std::size_t at, std::uint16_t v) {
  (void)buf().at(at + 1);  // throws when the field is not there
  store_u16_be(buf().data() + at, v);
}

void ByteWriter::patch_u24_be(std::size_t at, std::uint32_t v) {
  (void)buf().at(at + 2);
  store_u24_be(buf().data() + at, v);
}

std::string to_hex(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  // Two digits make one byte, so an odd length is refused; empty text gives an empty result, not
  // nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    // One bad digit discards the whole result, including bytes already converted.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velt::base
