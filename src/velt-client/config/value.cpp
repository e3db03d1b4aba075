/*
 * Turns parsed configuration values into the text used in messages; describe_value chooses the
 * wording by kind and relies on the two number renderers.
 */
#include "value.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "velt/base/debug_form.hpp"

namespace velt::client::config {

std::string Integer::to_string() const {
  return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

std::string render_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation never uses an exponent, so the largest doubles take 309 digits and the smallest
  // over 320 characters; the buffer has room for both.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Keeps a whole float distinct from an integer: 100 becomes 100.0.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string " + base::quoted(v.text);
    case ValueKind::Integer: return fmt::format("integer `{}`", v.integer.to_string());
    case ValueKind::Float: return fmt::format("floating point `{}`", render_float(v.floating));
    case ValueKind::Boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case ValueKind::DateTime: return fmt::format("datetime `{}`", v.text);
    case ValueKind::Null: return "null";
    case ValueKind::Array: return "sequence";
    case ValueKind::Table: return "map";
  }
  return "map";
}

}  // namespace velt::client::config
