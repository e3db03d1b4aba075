/*
 * Turns single document values into C++ values and words the errors for those that do not fit.
 * Each value reader tests the kind first, then range or syntax where the type needs it, and
 * returns either the value or a ReadError with the span at fault. The errors leave here with an
 * empty key path; read_record adds the keys as the error travels outwards. The functions share no
 * state, so they can be called in any order.
 */
#include "record_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "velt/base/file.hpp"

namespace velt::client::config {

std::string expected_one_of(std::span<const std::string_view> names, std::string_view none_word) {
  switch (names.size()) {
    // With nothing to list, the caller's phrase stands in: "unknown field `x`, expected there are
    // no fields".
    case 0: return std::string(none_word);
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// For a value of the wrong kind, such as "80" in quotes where a port is due; 70000 there has the
// right kind and gets invalid_value instead.
ReadError invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_value(found), expected), {},
          found.span};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_value(found), expected), {},
          found.span};
}

// read_record passes the index of the first absent required element as len, which equals the
// number of elements found.
ReadError invalid_length(std::size_t len, std::string_view expected, Span span) {
  return {fmt::format("invalid length {}, expected {}", len, expected), {}, span};
}

std::string positional_text(std::string_view type_text, std::size_t count) {
  return fmt::format("{} with {} element{}", type_text, count, count == 1 ? "" : "s");
}

ReadError unknown_field(const Entry& entry, std::span<const std::string_view> fields) {
  return {fmt::format("unknown field `{}`, expected {}", entry.key,
                      expected_one_of(fields, "there are no fields")),
          {},
          entry.key_span};
}

// The span is that of the repeated key, not its first occurrence, because read_record notices the
// repeat on reaching it.
ReadError duplicate_field(const Entry& entry) {
  return {fmt::format("duplicate field `{}`", entry.key), {}, entry.key_span};
}

// An absent key has no place of its own in the text, so read_record passes the span of the whole
// table.
ReadError missing_field(std::string_view name, Span span) {
  return {fmt::format("missing field `{}`", name), {}, span};
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants,
                          Span span) {
  return {fmt::format("unknown variant `{}`, expected {}", text,
                      expected_one_of(variants, "there are no variants")),
          {},
          span};
}

ReadError custom_error(std::string message, Span span) { return {std::move(message), {}, span}; }

ReadResult<std::string> read_string(const Value& v) {
  if (v.kind != ValueKind::String) return base::err(invalid_type(v, "a string"));
  return v.text;
}

ReadResult<bool> read_bool(const Value& v) {
  if (v.kind != ValueKind::Boolean) return base::err(invalid_type(v, "a boolean"));
  return v.boolean;
}

namespace {

// Shared by the unsigned readers. The result never exceeds max, which is what makes their
// narrowing casts lossless: for u8, 255 is returned and 256 is an invalid value. A number held as
// Float is refused by kind, even if it is whole.
ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view word) {
  if (v.kind != ValueKind::Integer) return base::err(invalid_type(v, word));
  // Minus zero has the negative flag with magnitude 0 and is accepted as 0.
  if (v.integer.negative && v.integer.magnitude != 0) return base::err(invalid_value(v, word));
  if (v.integer.magnitude > max) return base::err(invalid_value(v, word));
  return v.integer.magnitude;
}

}  // namespace

ReadResult<std::uint8_t> read_u8(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!r.ok()) return base::err(std::move(r).error());
  return static_cast<std::uint8_t>(r.value());
}

ReadResult<std::uint16_t> read_u16(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!r.ok()) return base::err(std::move(r).error());
  return static_cast<std::uint16_t>(r.value());
}

ReadResult<std::uint32_t> read_u32(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r.ok()) return base::err(std::move(r).error());
  return static_cast<std::uint32_t>(r.value());
}

ReadResult<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The limit is the full 64-bit range whatever the platform's size type; only the word in the
// messages differs from read_u64.
ReadResult<std::uint64_t> read_usize(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), kSizeTypeWord);
}

ReadResult<std::int64_t> read_i64(const Value& v) {
  constexpr std::string_view word = "i64";
  if (v.kind != ValueKind::Integer) return base::err(invalid_type(v, word));
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  if (!v.integer.negative) {
    if (v.integer.magnitude > max_positive) return base::err(invalid_value(v, word));
    return static_cast<std::int64_t>(v.integer.magnitude);
  }
  // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
  // allowed here but refused above.
  if (v.integer.magnitude > max_positive + 1) return base::err(invalid_value(v, word));
  // That magnitude is returned directly, because its positive counterpart does not fit int64_t and
  // negating after the cast would overflow.
  if (v.integer.magnitude == max_positive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(v.integer.magnitude);
}

ReadResult<net::SocketAddr> read_socket_addr(const Value& v) {
  if (v.kind != ValueKind::String) return base::err(invalid_type(v, "socket address"));
  auto addr = net::parse_socket_addr(v.text);
  // The kind was right but the syntax was not, so the message is the fixed text from net, with the
  // span of the whole string.
  if (!addr) return base::err(custom_error(std::string(net::kInvalidSocketAddrSyntax), v.span));
  return *addr;
}

ReadResult<net::IpAddr> read_ip_addr(const Value& v) {
  if (v.kind != ValueKind::String) return base::err(invalid_type(v, "IP address"));
  auto addr = net::parse_ip_addr(v.text);
  if (!addr) return base::err(custom_error(std::string(net::kInvalidIpAddrSyntax), v.span));
  return *addr;
}

// Only the kind is checked; whether the path exists is not tested here.
ReadResult<std::filesystem::path> read_path(const Value& v) {
  if (v.kind != ValueKind::String) return base::err(invalid_type(v, "path string"));
  return base::path_from_utf8(v.text);
}

}  // namespace velt::client::config
