#include "toml_document.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace velt::client::config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Turns the reader's positions (1-based line, 1-based column counted in code
// points, byte-order mark not counted) into byte offsets. Built in one pass:
// a line of ASCII maps columns to bytes directly; a line with other
// characters keeps the byte offset of each of its code points.
class PositionMap {
 public:
  explicit PositionMap(std::string_view text) : text_(text) {
    const std::size_t first = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    start_line(first);
    for (std::size_t i = first; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) == 0x80) continue;  // inside a code point
      if (c >= 0x80 && lines_.back().ascii) mark_non_ascii(i);
      if (!lines_.back().ascii) code_points_.push_back(i);
      if (c == '\n') start_line(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& pos) const {
    if (pos.line == 0) return 0;
    const std::size_t index = std::min<std::size_t>(pos.line, lines_.size()) - 1;
    const Line& line = lines_[index];
    const std::size_t end = index + 1 < lines_.size() ? lines_[index + 1].start : text_.size();
    const std::size_t col = pos.column == 0 ? 0 : pos.column - 1;
    if (line.ascii) return std::min(line.start + col, end);
    const std::size_t last = index + 1 < lines_.size() ? lines_[index + 1].first_code_point : code_points_.size();
    const std::size_t at = line.first_code_point + col;
    return at < last ? code_points_[at] : end;
  }

  std::size_t next_code_point(std::size_t at) const {
    ++at;
    while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    return at;
  }

  Span span(const toml::source_region& r) const {
    const std::size_t start = offset(r.begin);
    std::size_t end = offset(r.end);
    if (end < start) end = start;
    return {start, end};
  }

  std::size_t size() const { return text_.size(); }

 private:
  struct Line {
    std::size_t start;
    bool ascii = true;
    std::size_t first_code_point = 0;  // index into code_points_ (lines that are not ASCII)
  };

  void start_line(std::size_t start) { lines_.push_back(Line{start, true, code_points_.size()}); }

  // The line turns out not to be ASCII at byte `at`: record its earlier code
  // points (one byte each) before the one at `at`.
  void mark_non_ascii(std::size_t at) {
    Line& line = lines_.back();
    line.ascii = false;
    line.first_code_point = code_points_.size();
    for (std::size_t b = line.start; b < at; ++b) code_points_.push_back(b);
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<std::size_t> code_points_;
};

// The deepest nesting a document may have: tables in dotted keys and
// headers, arrays and inline tables. Far beyond any real configuration, and
// far below what the reader's recursion can take.
constexpr std::size_t kMaxNesting = 128;

// Finds, without parsing, a place where the document nests deeper than
// kMaxNesting: the dots of one key or header plus the open brackets and
// braces around it, strings and comments left out. Values other than keys
// hold at most one dot outside strings (a float or a time), so they count
// for little. Returns the byte offset of the first level too deep.
std::optional<std::size_t> too_deep(std::string_view text) {
  std::size_t open = 0;  // brackets and braces open outside strings
  std::size_t dots = 0;  // dots since the last delimiter
  std::size_t i = 0;
  auto skip_string = [&](char quote) {
    const bool multi = text.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < text.size()) {
      const char c = text[i];
      if (quote == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (!multi && c == '\n') return;  // an unterminated string: the reader reports it
      if (c == quote && (!multi || text.substr(i, 3) == std::string(3, quote))) {
        i += multi ? 3 : 1;
        // A closing run of more quotes than three belongs to the string.
        while (multi && i < text.size() && text[i] == quote) ++i;
        return;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        skip_string(c);
        continue;
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '[':
      case '{':
        ++open;
        dots = 0;
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        dots = 0;
        break;
      case '=':
      case ',':
      case '\n':
        dots = 0;
        break;
      case '.': ++dots; break;
      default: break;
    }
    if (open + dots > kMaxNesting) return i;
    ++i;
  }
  return std::nullopt;
}

Value convert(const toml::node& node, const PositionMap& pos);

Value convert_table(const toml::table& table, const PositionMap& pos) {
  Value v;
  v.kind = ValueKind::Table;
  v.span = pos.span(table.source());
  for (const auto& [key, child] : table) {
    Entry e;
    e.key = std::string(key.str());
    e.key_span = pos.span(key.source());
    e.value = convert(child, pos);
    v.entries.push_back(std::move(e));
  }
  // Entries in ascending byte order of their keys, whatever the container's own order.
  std::sort(v.entries.begin(), v.entries.end(), [](const Entry& a, const Entry& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
  return v;
}

Value convert(const toml::node& node, const PositionMap& pos) {
  if (const auto* t = node.as_table()) return convert_table(*t, pos);
  Value v;
  v.span = pos.span(node.source());
  if (const auto* a = node.as_array()) {
    v.kind = ValueKind::Array;
    for (const auto& item : *a) v.items.push_back(convert(item, pos));
  } else if (const auto* s = node.as_string()) {
    v.kind = ValueKind::String;
    v.text = s->get();
  } else if (const auto* i = node.as_integer()) {
    v.kind = ValueKind::Integer;
    const std::int64_t n = i->get();
    v.integer.negative = n < 0;
    v.integer.magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  } else if (const auto* f = node.as_floating_point()) {
    v.kind = ValueKind::Float;
    v.floating = f->get();
  } else if (const auto* b = node.as_boolean()) {
    v.kind = ValueKind::Boolean;
    v.boolean = b->get();
  } else {
    v.kind = ValueKind::DateTime;
    std::ostringstream os;
    node.visit([&os](const auto& n) { os << n; });
    v.text = os.str();
  }
  return v;
}

}  // namespace

ReadResult<Value> parse_toml_document(std::string_view text) {
  const PositionMap pos(text);
  // The reader and the conversion below recurse once per level: refuse a
  // document that nests too deep before either sees it.
  if (auto at = too_deep(text)) {
    return base::err(custom_error(fmt::format("nesting deeper than {} levels", kMaxNesting), Span{*at, *at + 1}));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Span span = pos.span(e.source());
    // A fault reported at one point covers the character there.
    if (span.end == span.start && span.start < pos.size()) span.end = pos.next_code_point(span.start);
    return base::err(custom_error(std::string(e.description()), span));
  }
  Value v = convert_table(root, pos);
  v.span = {0, text.size()};
  return v;
}

}  // namespace velt::client::config
