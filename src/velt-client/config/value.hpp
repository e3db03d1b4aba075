#pragma once
// One value of a parsed configuration document (TOML or JSON), with the byte
// range it occupies in the file. The record reader works on this tree alone,
// so every section and both file formats are read by the same rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velt::client::config {

// Byte offsets into the configuration text, end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const Span&) const = default;
};

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Null, Array, Table };

// An integer as sign and magnitude, so both the whole signed and the whole
// unsigned 64-bit ranges fit.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;

  std::string to_string() const;
  bool operator==(const Integer&) const = default;
};

struct Entry;

struct Value {
  ValueKind kind = ValueKind::Null;
  Span span;
  std::string text;  // String: its content; DateTime: its text form
  Integer integer;
  double floating = 0;
  bool boolean = false;
  std::vector<Value> items;     // Array
  std::vector<Entry> entries;   // Table, in the order the record reader takes them
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

// How a value found in the file is named in a reader message:
// `string "x"`, "integer `5`", "floating point `1.5`", "boolean `true`",
// "sequence", "map".
std::string describe_value(const Value& v);

// A float in its shortest round-trip decimal form, with ".0" added to a
// whole number: 1.5, 100.0, 0.0001, inf, -inf, NaN.
std::string render_float(double d);

}  // namespace velt::client::config
