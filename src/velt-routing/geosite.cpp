/*
 * Reads lists of domain rules and tests names against them. Loading takes the tag from the file
 * name, then sorts each line of the text into exact names, suffixes or RE2 expressions, and finish
 * derives the suffix set and the combined expression set that matching uses. After a later change
 * to the suffixes or expressions, finish has to run again. Matching tries exact names first, then
 * suffixes, then expressions, and stops at the first hit.
 */
#include "velt/routing/geosite.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <fmt/format.h>
#include <algorithm>

#include "file_bytes.hpp"
#include "name_forms.hpp"
#include "velt/base/text.hpp"

namespace velt::routing {

// Unanchored, so that the combined set finds a pattern anywhere in the name, just as PartialMatch
// does when the expressions are tried singly.
struct GeositeRegexSet {
  explicit GeositeRegexSet(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

GeositeList::GeositeList() = default;
GeositeList::GeositeList(GeositeList&&) noexcept = default;
GeositeList& GeositeList::operator=(GeositeList&&) noexcept = default;
GeositeList::~GeositeList() = default;

namespace {

RE2::Options regex_options() {
  RE2::Options options;
  // RE2 would otherwise write bad patterns to its own log; the parser returns them as errors.
  options.set_log_errors(false);
  return options;
}

}  // namespace

void GeositeList::finish() {
  // Longest first, with equal lengths kept in file order. The match below goes through suffix_set
  // and does not depend on this order.
  std::stable_sort(suffixes.begin(), suffixes.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  suffix_set.clear();
  for (const auto& s : suffixes) suffix_set.emplace(detail::strip_trailing_dots(s));
  // From here an early return leaves regex_set null, which tells geosite_matches to try the
  // expressions one by one.
  regex_set.reset();
  if (regexes.empty()) return;
  auto set = std::make_unique<GeositeRegexSet>(regex_options());
  for (const auto& re : regexes) {
    if (set->set.Add(re->pattern(), nullptr) < 0) return;
  }
  if (set->set.Compile()) regex_set = std::move(set);
}

base::Result<std::string, std::string> geosite_tag(const std::filesystem::path& path) {
  static const std::string kNoStem = "filename does not have a UTF-8 stem";
#ifdef _WIN32
  // Either separator ends a folder name there; a name that is not valid
  // UTF-16 has no UTF-8 stem.
  const std::wstring& wide = path.native();
  const auto text = base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
  if (!text) return base::err(kNoStem);
  std::string_view p = *text;
  constexpr std::string_view kSeparators = "/\\";
#else
  std::string_view p = path.native();
  constexpr std::string_view kSeparators = "/";
#endif
  while (p.size() > 1 && kSeparators.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  const std::size_t slash = p.find_last_of(kSeparators);
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return base::err(kNoStem);
  // Only the last extension is cut, and a leading dot is part of the name: "ads.v2.txt" gives
  // "ads.v2", ".ads" stays ".ads".
  const std::size_t dot = name.rfind('.');
  const std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (base::validate_utf8(stem)) return base::err(kNoStem);
  return std::string(stem);
}

// On an invalid expression the entries of earlier lines stay in list and finish has not run, so a
// failed list must be dropped, as load_geosite_file does.
base::Result<void, std::string> parse_geosite_text(std::string_view bytes, GeositeList& list) {
  if (const auto bad = base::validate_utf8(bytes)) {
    return base::err(fmt::format("utf8: {}", bad->display()));
  }
  const RE2::Options options = regex_options();
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    ++line_no;
    std::size_t end = bytes.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = bytes.substr(pos);
      pos = bytes.size();
    } else {
      line = bytes.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    line = base::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    // Prefixes are compared before any lower-casing, so they must be written in lower case; a line
    // without a known one is taken whole as a suffix.
    if (line.starts_with("exact:")) {
      list.exact.insert(base::ascii_lowercase(base::trim_white_space(line.substr(6))));
    } else if (line.starts_with("suffix:")) {
      list.suffixes.push_back(base::ascii_lowercase(base::trim_white_space(line.substr(7))));
    } else if (line.starts_with("regex:")) {
      // The pattern keeps its case, since lower-casing would change its meaning, for example \S
      // into \s.
      const std::string_view pattern = base::trim_white_space(line.substr(6));
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      if (!re->ok()) {
        return base::err(fmt::format("line {}: invalid regex: {}", line_no, re->error()));
      }
      list.regexes.push_back(std::move(re));
    } else {
      list.suffixes.push_back(base::ascii_lowercase(line));
    }
  }
  list.finish();
  return {};
}

base::Result<GeositeList, std::string> load_geosite_file(const std::filesystem::path& path) {
  GeositeList list;
  list.tag = VELT_TRY(geosite_tag(path));
  list.path = path;
  auto bytes = detail::read_whole_file(path);
  if (!bytes) return base::err(fmt::format("read: {}", bytes.error().display()));
  VELT_TRY(parse_geosite_text(*bytes, list));
  return list;
}

// Compares each list with those before it and blames the later one: with tags a, b, a the clash
// carries the path of the third.
base::Result<void, GeositeTagClash> check_geosite_tags(const std::vector<GeositeList>& lists) {
  for (std::size_t later = 1; later < lists.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (lists[earlier].tag == lists[later].tag) {
        return base::err(GeositeTagClash{lists[later].path,
                                         fmt::format("duplicate tag `{}`", lists[later].tag)});
      }
    }
  }
  return {};
}

// Entries were lower-cased on load and name is compared as given, so callers must pass it in lower
// case.
bool geosite_matches(const GeositeList& list, std::string_view name) {
  if (!list.exact.empty() && list.exact.count(std::string(name)) != 0) return true;
  if (!list.suffix_set.empty()) {
    // An entry covers the name when, without trailing dots, it equals the
    // name or a tail of it that follows a ".".
    std::string key(detail::strip_trailing_dots(name));
    // For "ads.example.com" the loop tries that, then "example.com", then "com". Cutting only at
    // dots keeps the entry "example.com" from covering "notexample.com".
    std::string_view rest = key;
    for (;;) {
      if (list.suffix_set.count(std::string(rest)) != 0) return true;
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (list.regexes.empty()) return false;
  const re2::StringPiece text(name.data(), name.size());
  if (list.regex_set) {
    RE2::Set::ErrorInfo info{};
    if (list.regex_set->set.Match(text, nullptr, &info)) return true;
    // No match and no error is a definite answer, so the single expressions need not run.
    if (info.kind == RE2::Set::kNoError) return false;
    // The set could not finish (out of memory); try the expressions singly.
  }
  // Also the path taken when finish could not build the set.
  for (const auto& re : list.regexes) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace velt::routing
