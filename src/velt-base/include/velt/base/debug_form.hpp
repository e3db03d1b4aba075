#pragma once
// Helpers that render values in the debug notation the program prints:
// unit variants as `Name`, tuple variants as `Name(v)`, records as
// `Name { a: 1, b: 2 }`, and strings in double quotes.

#include <string>
#include <string_view>

namespace velt::base {

// A string in double quotes; `"`, `\` and control characters are escaped by a
// backslash (\n, \r, \t, \0, others as \u{XX}); every other character,
// non-ASCII included, is kept as it stands.
std::string quoted(std::string_view s);

// Builds `Name { a: 1, b: 2 }` (or `Name` when no field is added).
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) {}
  DebugRecord& field(std::string_view name, std::string_view rendered);
  DebugRecord& field_str(std::string_view name, std::string_view text) {
    return field(name, quoted(text));
  }
  template <typename N>
  DebugRecord& field_num(std::string_view name, N n) {
    return field(name, std::to_string(n));
  }
  std::string finish() const { return any_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool any_ = false;
};

// `Name(v)`
std::string debug_tuple(std::string_view name, std::string_view rendered);

}  // namespace velt::base
