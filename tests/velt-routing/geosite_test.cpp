/*
 * Checks lists of site names from file to answer: a tag is taken from the file name, the text is
 * sorted into exact, suffix and regex entries, and a name is then matched against all three. Tests
 * of the text and of matching go through the parse helper, while the file tests write real files
 * and load them. The last test compares the tags of several loaded lists, which must differ from
 * one another.
 */
#include "velt/routing/geosite.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "routing_fixtures.hpp"

namespace velt::routing {
namespace {

TEST(GeositeTag, IsTheFileNameWithoutItsLastExtension) {
  struct Case {
    std::filesystem::path path;
    const char* tag;  // nullptr: no UTF-8 stem
  };
  // A dot that opens the name starts no extension, so .hidden stays whole, while ..x splits at its
  // second dot and leaves a single dot. A trailing slash is ignored. Only the stem has to be
  // valid, so a bad byte in the extension does no harm.
  const Case cases[] = {
      {"dir/ads.txt", "ads"},
      {"ads", "ads"},
      {"/etc/lists.main.txt", "lists.main"},
      {".hidden", ".hidden"},
      {"dir/.hidden", ".hidden"},
      {"..x", "."},
      {"a.", "a"},
      {"Mixed.Case.LIST", "Mixed.Case"},
      {"dir/ads.txt/", "ads"},
      {"", nullptr},
      {"/", nullptr},
      {"dir/..", nullptr},
#ifdef _WIN32
      // A Windows name is UTF-16 (narrow bytes are read in the system's code
      // page, where 0xFF is a letter): a lone surrogate is not valid.
      {std::filesystem::path(L"bad\xD800.txt"), nullptr},
#else
      {"bad\xFF.txt", nullptr},
#endif
      {"ok.\xFF", "ok"},
  };
  for (const auto& c : cases) {
    const auto r = geosite_tag(c.path);
    if (c.tag == nullptr) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "filename does not have a UTF-8 stem");
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.tag) << c.path;
    }
  }
}

// A failed parse is recorded as a test failure but does not stop the caller, which goes on with
// the list as it was left.
GeositeList parse(std::string_view text) {
  GeositeList list;
  const auto r = parse_geosite_text(text, list);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return list;
}

TEST(GeositeText, SortsLinesIntoExactSuffixAndRegexEntries) {
  const auto list = parse(
      "# comment\n"
      "\n"
      "   A.B   \r\n"
      "EXACT:a.b\n"
      "exact: Www.Example.COM \n"
      "exact:www.example.com\n"
      "suffix:  Long.Example.Org\r\n"
      "suffix:x.y\n"
      "suffix:x.y\n"
      "regex: ^ads[0-9]+\\.\n"
      "  #indented comment\n"
      "\xC2\xA0plain.test\xE3\x80\x80\n"
      "last.line");
  EXPECT_EQ(list.exact, (std::unordered_set<std::string>{"www.example.com"}));
  // Longest first, equal lengths in file order, repeats kept.
  EXPECT_EQ(list.suffixes, (std::vector<std::string>{"long.example.org", "plain.test", "exact:a.b",
                                                     "last.line", "a.b", "x.y", "x.y"}));
  ASSERT_EQ(list.regexes.size(), 1u);
  EXPECT_EQ(list.regexes[0]->pattern(), "^ads[0-9]+\\.");
}

TEST(GeositeText, EmptyEntriesAfterPrefixes) {
  const auto list = parse("exact:\nregex:\nsuffix:   \n");
  EXPECT_EQ(list.exact.count(""), 1u);
  EXPECT_EQ(list.suffixes, std::vector<std::string>{""});
  ASSERT_EQ(list.regexes.size(), 1u);
  // It is the empty pattern that matches here. An empty suffix alone does not match every name, as
  // the name c shows in the matching test below.
  EXPECT_TRUE(geosite_matches(list, "anything.at.all"));
  EXPECT_TRUE(geosite_matches(list, ""));
}

TEST(GeositeText, RegexPatternsKeepTheirCase) {
  const auto list = parse("regex:^Upper\\.example$\n");
  // Matching is case-sensitive and the pattern is not lower-cased, so its capital U cannot match
  // this name.
  EXPECT_FALSE(geosite_matches(list, "upper.example"));
}

TEST(GeositeText, FailuresNameTheirCause) {
  struct Case {
    std::string_view text;
    std::string reason;
  };
  const Case cases[] = {
      {"ok\n\n# c\nregex:fine\nregex:(unclosed\n", "line 5: invalid regex: missing ): (unclosed"},
      {"regex:[z-a]", "line 1: invalid regex: invalid character class range: z-a"},
      {"a\r\nb\r\nregex:a**\n", "line 3: invalid regex: bad repetition operator: **"},
      {"good.example\n\xFF\n", "utf8: invalid utf-8 sequence of 1 bytes from index 13"},
      {"x\xE2\x82", "utf8: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    GeositeList list;
    const auto r = parse_geosite_text(c.text, list);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(GeositeMatch, ExactSuffixAndRegexEntries) {
  const auto list = parse(
      "exact:only.example\n"
      "exact:dotted.example.\n"
      "b.c\n"
      "suffix:trail.test.\n"
      "suffix:..\n"
      "regex:(^|\\.)track[0-9]+\\.net$\n");
  struct Case {
    const char* name;
    bool matches;
  };
  // A suffix matches the whole name or what follows a dot, so b.c takes a.b.c but not ab.c.
  // Trailing dots are dropped from both the entry and the name first: the entry trail.test.
  // matches trail.test, and a.b.c.. still ends in b.c.
  const Case cases[] = {
      {"only.example", true},
      {"sub.only.example", false},
      {"only.example.", false},  // exact entries compare with their dots
      {"dotted.example.", true},
      {"b.c", true},
      {"a.b.c", true},
      {"a.b.c.", true},
      {"a.b.c..", true},
      {"ab.c", false},
      {"c", false},
      {"trail.test", true},
      {"x.trail.test", true},
      {"track7.net", true},
      {"ads.track42.net", true},
      {"mytrack1.net", false},
      {"", true},  // the entry ".." is empty without its dots
      {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(geosite_matches(list, c.name), c.matches) << c.name;
}

TEST(GeositeMatch, ManyExpressionsBehaveAsTheirUnion) {
  std::string text;
  // Both ends of the range, 0 and 299, must match and 300 must not; xhost1.example shows that each
  // pattern keeps its own anchor when many are combined.
  for (int i = 0; i < 300; ++i) text += "regex:^host" + std::to_string(i) + "\\.example$\n";
  const auto list = parse(text);
  ASSERT_NE(list.regex_set, nullptr);
  EXPECT_TRUE(geosite_matches(list, "host0.example"));
  EXPECT_TRUE(geosite_matches(list, "host299.example"));
  EXPECT_FALSE(geosite_matches(list, "host300.example"));
  EXPECT_FALSE(geosite_matches(list, "xhost1.example"));
}

TEST(GeositeFile, LoadsTagAndEntries) {
  testing::TempDir dir;
  const auto path = dir.write("lists/streaming.main.txt", "exact:a.example\nb.example\n");
  auto list = load_geosite_file(path);
  ASSERT_TRUE(list) << list.error();
  // Just the last extension is removed, and the lists folder plays no part in the tag.
  EXPECT_EQ(list->tag, "streaming.main");
  EXPECT_EQ(list->path, path);
  EXPECT_TRUE(geosite_matches(*list, "x.b.example"));
  EXPECT_TRUE(geosite_matches(*list, "a.example"));
}

TEST(GeositeFile, UnreadableFilesFailWithTheSystemText) {
  testing::TempDir dir;
  auto r = load_geosite_file(dir.path() / "missing.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: " + velt::testing::not_found_display());
  // Nothing creates sub.d, so it is simply missing; an existing folder gives a different text
  // below.
  r = load_geosite_file(dir.path() / "sub.d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: " + velt::testing::not_found_display());
  std::filesystem::create_directory(dir.path() / "folder.txt");
  r = load_geosite_file(dir.path() / "folder.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: " + velt::testing::folder_read_display());
}

TEST(GeositeTags, TheLaterOfTwoEqualTagsIsReported) {
  testing::TempDir dir;
  std::vector<GeositeList> lists;
  // Folder and extension do not count, but case does: three of these files share the tag ads, and
  // Ads stands apart. Of the two repeats, the earlier in list order is reported.
  for (const char* rel : {"dir1/ads.txt", "dir1/Ads.txt", "dir2/ads.list", "dir3/ads"}) {
    auto l = load_geosite_file(dir.write(rel, "x.example\n"));
    ASSERT_TRUE(l);
    lists.push_back(std::move(*l));
  }
  const auto r = check_geosite_tags(lists);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, dir.path() / "dir2/ads.list");
  EXPECT_EQ(r.error().reason, "duplicate tag `ads`");
  // Dropping dir3/ads and then dir2/ads.list leaves ads and Ads, which do not clash.
  lists.pop_back();
  lists.erase(lists.begin() + 2);
  EXPECT_TRUE(check_geosite_tags(lists));
}

}  // namespace
}  // namespace velt::routing
