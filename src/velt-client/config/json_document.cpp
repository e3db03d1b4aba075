/*
 * Parses JSON text by recursive descent into the same Value tree that the record readers take,
 * with a byte span on each value and key for error reports. One cursor, pos_, moves forward
 * through the text; each parsing method starts at its first byte and leaves the cursor just past
 * what it consumed. A failing method stores its error in error_ and returns false, and the callers
 * pass that false up unchanged until document() returns the error. A separate helper turns a byte
 * offset into a line and column.
 */
#include "json_document.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>

#include "velt/base/bytes.hpp"

namespace velt::client::config {

namespace {

// Bounds the recursion of value, object and array. An outermost container has depth 1, so 128
// nested levels are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Exactly one value may stand in the text, with white space around it. Empty text fails in
  // value() with an EOF error.
  ReadResult<Value> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return base::err(std::move(error_));
    skip_ws();
    if (pos_ < s_.size()) return fail_at("trailing characters", pos_);
    return v;
  }

 private:
  base::Unexpected<ReadError> fail_at(std::string message, std::size_t at) {
    return base::err(make_error(std::move(message), at));
  }

  ReadError make_error(std::string message, std::size_t at) const {
    // The span covers the one byte at fault, or nothing at the end of the text: in 10 bytes,
    // offset 3 gives 3..4 and offset 10 gives 10..10.
    const std::size_t end = at < s_.size() ? at + 1 : s_.size();
    return custom_error(std::move(message), Span{at, end});
  }

  // Always returns false, so a parsing method can record the error and leave in one statement.
  bool fail(std::string message, std::size_t at) {
    error_ = make_error(std::move(message), at);
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // depth is the number of containers around this value; only an object or array adds one. White
  // space must be skipped beforehand, because the span starts at the cursor. It includes the
  // quotes or brackets.
  bool value(Value& v, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
    const std::size_t start = pos_;
    bool ok = false;
    switch (s_[pos_]) {
      case '{': ok = object(v, depth + 1); break;
      case '[': ok = array(v, depth + 1); break;
      case '"':
        v.kind = ValueKind::String;
        ok = string(v.text);
        break;
      case 't': ok = literal("true", v, ValueKind::Boolean, true); break;
      case 'f': ok = literal("false", v, ValueKind::Boolean, false); break;
      case 'n': ok = literal("null", v, ValueKind::Null, false); break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          ok = number(v);
        } else {
          return fail("expected value", pos_);
        }
    }
    if (ok) v.span = {start, pos_};
    return ok;
  }

  // The error points at the first byte that differs: "trux" fails at offset 3. What follows the
  // word is left to the caller, so "truex" at top level ends as trailing characters.
  bool literal(std::string_view word, Value& v, ValueKind kind, bool b) {
    for (char c : word) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
      if (s_[pos_] != c) return fail("expected ident", pos_);
      ++pos_;
    }
    v.kind = kind;
    v.boolean = b;
    return true;
  }

  bool object(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    v.kind = ValueKind::Table;
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      // The empty object has already returned, so a closing brace seen here can only follow a
      // comma.
      if (s_[pos_] != '"') {
        return fail(s_[pos_] == '}' ? "trailing comma" : "key must be a string", pos_);
      }
      Entry e;
      const std::size_t key_start = pos_;
      if (!string(e.key)) return false;
      e.key_span = {key_start, pos_};
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      if (s_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_ws();
      if (!value(e.value, depth)) return false;
      // Entries keep the order of the text, and a repeated key is appended as a further entry.
      v.entries.push_back(std::move(e));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`", pos_);
    }
  }

  bool array(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    v.kind = ValueKind::Array;
    ++pos_;  // '['
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      // Has to come before value(), which would report the bracket as "expected value" instead of
      // a trailing comma.
      if (pos_ < s_.size() && s_[pos_] == ']' && !v.items.empty()) return fail("trailing comma", pos_);
      Value item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list", pos_);
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`", pos_);
    }
  }

  // Reads exactly four hex digits, most significant first: 00e9 builds up to 0xE9. The cursor ends
  // after the last digit.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      const char c = s_[pos_];
      const int h = base::hex_digit(c);
      if (h < 0) return fail("invalid escape", pos_);
      out = out << 4 | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Encodes one code point in one to four bytes: 0xE9 becomes 0xC3 0xA9. Surrogates do not get
  // here, since string() joins a pair or refuses it first.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The text is valid UTF-8 already; this handles quotes and escapes.
  bool string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw line break or tab inside a string is refused too; it has to be written as an escape.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // The cursor is already past the u, so two back is the backslash. Surrogate errors point
          // there, at the start of the escape.
          const std::size_t at = pos_ - 2;
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", at);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Near the end of the text substr returns fewer than two characters, which compares
            // unequal, so a cut-off pair fails here as well.
            if (s_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape", at);
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", at);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", pos_ - 1);
      }
    }
  }

  bool number(Value& v) {
    const std::size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (!digit()) return fail("invalid number", pos_);
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone before any fraction or exponent: 0, -0 and 0.5 pass, 01
      // does not.
      if (digit()) return fail("invalid number", pos_);
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return fail("invalid number", pos_);
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number", pos_);
      while (digit()) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (integral) {
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t mag = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      // Sign and magnitude are kept apart, so positive integers may use all 64 bits, while
      // negative ones stop at -9223372036854775808. An integer beyond these limits is not an
      // error; it falls through and becomes a Float.
      const bool fits = r.ec == std::errc() &&
                        (!negative || mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
      if (fits) {
        v.kind = ValueKind::Integer;
        v.integer = {negative, mag};
        return true;
      }
    }
    // strtod rounds an underflow to zero (or a denormal) and an overflow to
    // infinity; only the latter is refused.
    const std::string copy(text);
    // strtod needs a terminating null, which a view into the text does not have, hence the copy.
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range", start);
    v.kind = ValueKind::Float;
    v.floating = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  ReadError error_;
};

}  // namespace

ReadResult<Value> parse_json_document(std::string_view text) { return JsonParser(text).document(); }

// Counts the line breaks before offset; a break at offset itself still belongs to the line it
// ends. The column is the number of bytes since the line start: offset 4 in "ab\ncd" (with a real
// line break) is one line down, column 1.
TextPosition position_before(std::string_view text, std::size_t offset) {
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

}  // namespace velt::client::config
