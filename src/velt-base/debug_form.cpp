/*
 * Renders values as debug text: strings quoted and escaped, records built up field by field, and
 * single values wrapped as name(value).
 */
#include "velt/base/debug_form.hpp"

#include <fmt/format.h>

namespace velt::base {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned, so UTF-8 bytes from 0x80 up are copied as they are instead of comparing as negative
  // and being escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

DebugRecord& DebugRecord::field(std::string_view name, std::string_view rendered) {
  // The first field opens the brace, later ones add a comma.
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  any_ = true;
  return *this;
}

std::string debug_tuple(std::string_view name, std::string_view rendered) {
  std::string out(name);
  out.push_back('(');
  out += rendered;
  out.push_back(')');
  return out;
}

}  // namespace velt::base
