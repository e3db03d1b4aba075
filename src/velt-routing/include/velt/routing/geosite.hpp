#pragma once
// Site lists: named lists of exact domains, domain suffixes and regular
// expressions, one list per file, referred to by the file name's stem.
//
// File format (UTF-8): one entry per line, lines split at LF with a CR
// before the LF belonging to the separator; each line trimmed; empty lines
// and lines starting with "#" skipped; "exact:", "suffix:" and "regex:"
// prefixes (case-sensitive); any other line is a suffix.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velt/base/result.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace velt::routing {

// All expressions of one list compiled together (private to the loader).
struct GeositeRegexSet;

struct GeositeList {
  GeositeList();
  GeositeList(GeositeList&&) noexcept;
  GeositeList& operator=(GeositeList&&) noexcept;
  ~GeositeList();

  std::string tag;
  std::filesystem::path path;
  std::unordered_set<std::string> exact;  // lowercased
  // Lowercased, longest first; entries of equal length keep file order.
  std::vector<std::string> suffixes;
  std::vector<std::unique_ptr<const re2::RE2>> regexes;  // file order

  // Derived when the list is built, for matching: the suffixes without
  // their trailing dots, and all expressions compiled as one set (absent
  // when the engine cannot build it; the expressions are then tried one by
  // one).
  std::unordered_set<std::string> suffix_set;
  std::unique_ptr<const GeositeRegexSet> regex_set;

  // Fills suffix_set and regex_set from suffixes and regexes (sorting the
  // suffixes first).
  void finish();
};

// The tag of a site-list file: its file name without the last extension.
// Fails with "filename does not have a UTF-8 stem".
base::Result<std::string, std::string> geosite_tag(const std::filesystem::path& path);

// Parses the bytes of one site-list file into `list` (exact, suffixes,
// regexes, then `finish`). Fails with "utf8: {}" or
// "line {}: invalid regex: {}".
base::Result<void, std::string> parse_geosite_text(std::string_view bytes, GeositeList& list);

// Tag, read, parse. Fails with the reason texts above or "read: {}".
base::Result<GeositeList, std::string> load_geosite_file(const std::filesystem::path& path);

struct GeositeTagClash {
  std::filesystem::path path;  // the later list's path
  std::string reason;          // "duplicate tag `{}`"
};
base::Result<void, GeositeTagClash> check_geosite_tags(const std::vector<GeositeList>& lists);

// Whether `list` covers `name` (lowercased, trailing dots kept).
bool geosite_matches(const GeositeList& list, std::string_view name);

}  // namespace velt::routing
