#include "config/toml_document.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

namespace velt::client::config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Turns the reader's positions (1-based line, 1-based column counted in code
// points, byte-order mark not counted) into byte offsets.
class PositionMap {
 public:
  explicit PositionMap(std::string_view text) : text_(text) {
    const std::size_t first = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    line_starts_.push_back(first);
    for (std::size_t i = first; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& pos) const {
    if (pos.line == 0) return 0;
    const std::size_t line = std::min<std::size_t>(pos.line, line_starts_.size());
    std::size_t at = line_starts_[line - 1];
    for (std::size_t col = 1; col < pos.column && at < text_.size(); ++col) {
      at = next_code_point(at);
    }
    return at;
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
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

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
