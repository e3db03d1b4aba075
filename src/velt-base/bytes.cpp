#include "velt/base/bytes.hpp"

namespace velt::base {

template <typename T, bool BigEndian>
std::optional<T> ByteReader::read_int(std::size_t width) {
  if (remaining() < width) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    std::size_t idx = BigEndian ? i : width - 1 - i;
    v = static_cast<T>((v << 8) | data_[pos_ + idx]);
  }
  pos_ += width;
  return v;
}

std::optional<std::uint8_t> ByteReader::read_u8() { return read_int<std::uint8_t, true>(1); }
std::optional<std::uint16_t> ByteReader::read_u16_be() { return read_int<std::uint16_t, true>(2); }
std::optional<std::uint32_t> ByteReader::read_u24_be() { return read_int<std::uint32_t, true>(3); }
std::optional<std::uint32_t> ByteReader::read_u32_be() { return read_int<std::uint32_t, true>(4); }
std::optional<std::uint64_t> ByteReader::read_u64_be() { return read_int<std::uint64_t, true>(8); }
std::optional<std::uint16_t> ByteReader::read_u16_le() { return read_int<std::uint16_t, false>(2); }
std::optional<std::uint32_t> ByteReader::read_u32_le() { return read_int<std::uint32_t, false>(4); }
std::optional<std::uint64_t> ByteReader::read_u64_le() { return read_int<std::uint64_t, false>(8); }

std::optional<ByteSpan> ByteReader::read_bytes(std::uint64_t n) {
  if (!has(n)) return std::nullopt;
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
  pos_ = data_.size();
  return out;
}

namespace {
template <typename T>
void put_be(Bytes& out, T v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <typename T>
void put_le(Bytes& out, T v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

void ByteWriter::write_u16_be(std::uint16_t v) { put_be(buf(), v, 2); }
void ByteWriter::write_u24_be(std::uint32_t v) { put_be(buf(), v, 3); }
void ByteWriter::write_u32_be(std::uint32_t v) { put_be(buf(), v, 4); }
void ByteWriter::write_u64_be(std::uint64_t v) { put_be(buf(), v, 8); }
void ByteWriter::write_u16_le(std::uint16_t v) { put_le(buf(), v, 2); }
void ByteWriter::write_u32_le(std::uint32_t v) { put_le(buf(), v, 4); }
void ByteWriter::write_u64_le(std::uint64_t v) { put_le(buf(), v, 8); }

void ByteWriter::patch_u16_be(std::size_t at, std::uint16_t v) {
  buf().at(at) = static_cast<std::uint8_t>(v >> 8);
  buf().at(at + 1) = static_cast<std::uint8_t>(v);
}

void ByteWriter::patch_u24_be(std::size_t at, std::uint32_t v) {
  buf().at(at) = static_cast<std::uint8_t>(v >> 16);
  buf().at(at + 1) = static_cast<std::uint8_t>(v >> 8);
  buf().at(at + 2) = static_cast<std::uint8_t>(v);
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
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velt::base
