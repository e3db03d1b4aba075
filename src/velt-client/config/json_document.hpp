#pragma once
// A strict JSON reader producing the configuration value tree: one value,
// surrounded only by JSON white space; object entries kept in file order with
// repeated keys (the record reader refuses those); integers kept exactly over
// the whole signed and unsigned 64-bit ranges.

#include <string_view>

#include "record_reader.hpp"
#include "value.hpp"

namespace velt::client::config {

// A syntax error comes back as a ReadError whose span ends just after the
// offending character (or at the end of the text).
ReadResult<Value> parse_json_document(std::string_view text);

// Line (1-based) and column of the position just before byte `offset`, the
// way JSON reader errors report where they happened.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_before(std::string_view text, std::size_t offset);

}  // namespace velt::client::config
