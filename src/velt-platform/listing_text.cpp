/*
 * Splits program output into lines, and a line into fields, without copying: the returned views
 * point into the caller's text, which must outlive them.
 */
#include "listing_text.hpp"

namespace velt::platform::detail {

std::vector<std::string_view> listing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      // Text after the last line feed counts only when non-empty: "a\n" gives one line, while
      // "a\n\nb" keeps its empty middle line.
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> listing_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    // After trailing white space start equals i, so no empty field is added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace velt::platform::detail
