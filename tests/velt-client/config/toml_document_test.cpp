// The TOML level of the configuration reader: accept/reject differential
// against Python's tomllib, and byte ranges of keys and values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/toml_document.hpp"

namespace velt::client::config {
namespace {

namespace fs = std::filesystem;

// A document's position here is also its file name and the position of its verdict. The byte-order
// mark is a separate literal because `\xBF` followed directly by `a` would be read as one longer
// hex escape.
const std::vector<std::string> kCorpus = {
    "a = 1\n",
    "a = 1\na = 2\n",
    "a.b = 1\n[a]\nc = 2\n",
    "[a]\nb = 1\n[a]\nc = 2\n",
    "[a.b]\nc = 1\n[a]\nd = 2\n",
    "[a]\nb.c = 1\n[a.b]\nd = 2\n",
    "a = { b = 1 }\n[a]\nc = 2\n",
    "a = { b = 1 }\na.c = 2\n",
    "a = [1, 2]\n[[a]]\n",
    "[[a]]\nb = 1\n[a]\n",
    "[[a]]\n[[a]]\n[a.b]\nc = 1\n",
    "[[a.b]]\n[a]\nc = 1\n",
    "x = { a = 1, a = 2 }\n",
    "x = { a = 1, }\n",
    "x = [1, 2, ]\n",
    "x = [1, \"a\", { b = [] }]\n",
    "\xEF\xBB\xBF" "a = 1\n",
    "a = 1\r\nb = 2\r\n",
    "a = 1\rb = 2\n",
    "a = 1 b = 2\n",
    "\"a b\" = 1\n'c' = 2\n",
    "a = \"\"\"x\r\ny\"\"\"\r\n",
    "a = 0x1F\nb = 0o7\nc = 0b1\nd = 1_000\n",
    "a = 01\n",
    "a = -9223372036854775808\n",
    "a = 1979-05-27T07:32:00Z\nb = 07:32:00\nc = 1979-05-27\n",
    "a = inf\nb = nan\nc = -0.0\n",
    "a = .5\n",
    "a = \"\\u00E9\"\n",
    "a = \"\\uD800\"\n",
    "[a]\n[a.b]\n[a]\n",
    "a.b.c = 1\na.b.d = 2\n",
    "a.b = 1\na.b.c = 2\n",
    "a = \"x\ty\"\n",
    "a = \"x\x01\"\n",
    "[ a . b ]\nc = 1\n",
    "a = true\nb = True\n",
    "key = \n",
    "[a]b = 1\n",
    "a = 1 # comment\n",
    "[[upstreams]]\nid = \"a\"\n[[upstreams]]\nid = \"a\"\n",
    "[routing]\ndefault_action = { kind = \"direct\" }\n[routing.default_action]\nkind = \"x\"\n",
    "[routing]\n[[routing.rules]]\naction.kind = \"block\"\n[routing.rules.action]\nupstream = \"a\"\n",
};

// Python's verdict for each document: 1 accepted, 0 refused. A leading
// byte-order mark is dropped before the text is handed over, as the client
// does.
std::vector<int> python_verdicts(const fs::path& dir, std::size_t count) {
  // The script lives in the directory of the documents, so the caller removes both together.
  const fs::path script = dir / "oracle.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 starts. Only a TOMLDecodeError prints 0; another exception ends the script
  // early and leaves too few verdicts.
  std::ofstream(script) << "import sys, tomllib\n"
                           "for path in sys.argv[1:]:\n"
                           "    data = open(path, 'rb').read().decode('utf-8-sig')\n"
                           "    try:\n"
                           "        tomllib.loads(data)\n"
                           "        print(1)\n"
                           "    except tomllib.TOMLDecodeError:\n"
                           "        print(0)\n";
  std::string cmd = "python3 " + script.string();
  // Paths are passed in index order, which makes the n-th digit printed the verdict on document n.
  for (std::size_t i = 0; i < count; ++i) cmd += " " + (dir / (std::to_string(i) + ".toml")).string();
  std::vector<int> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty list fails the caller's size check, so a missing interpreter cannot pass for
  // agreement.
  if (!p) return out;
  int c;
  while ((c = std::fgetc(p)) != EOF) {
    // The newlines that print adds are skipped here.
    if (c == '0' || c == '1') out.push_back(c - '0');
  }
  ::pclose(p);
  return out;
}

// One known difference: an integer outside the signed 64-bit range. The TOML
// standard requires an error for a value that cannot be kept losslessly; our
// reader refuses it, while tomllib keeps Python's unbounded integer.
TEST(TomlDocument, RefusesIntegersBeyondSixtyFourBits) {
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value. The corpus holds the
  // lower end, -2^63.
  EXPECT_FALSE(parse_toml_document("a = 9223372036854775808\n").ok());
  EXPECT_TRUE(parse_toml_document("a = 9223372036854775807\n").ok());
}

// Each document is written to disk, judged by Python in a single run, then parsed in memory by our
// reader.
TEST(TomlDocument, AcceptsAndRefusesAsTomllib) {
  // The process id keeps runs that go on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("velt-toml-diff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (std::size_t i = 0; i < kCorpus.size(); ++i) {
    // Binary mode keeps the `\r\n` and lone `\r` documents byte for byte.
    std::ofstream(dir / (std::to_string(i) + ".toml"), std::ios::binary) << kCorpus[i];
  }
  const auto verdicts = python_verdicts(dir, kCorpus.size());
  // Removal comes before the assertion, since a failed ASSERT leaves the test at once.
  fs::remove_all(dir);
  // This must be fatal: the loop below indexes verdicts by corpus position.
  ASSERT_EQ(verdicts.size(), kCorpus.size()) << "python3 with tomllib is needed";
  for (std::size_t i = 0; i < kCorpus.size(); ++i) {
    const bool ours = parse_toml_document(kCorpus[i]).ok();
    EXPECT_EQ(ours, verdicts[i] == 1) << "document " << i << ":\n" << kCorpus[i];
  }
}

// A span is a half-open range of byte offsets, with `end` one past the last byte.
std::string slice(const std::string& text, Span s) { return text.substr(s.start, s.end - s.start); }

TEST(TomlDocument, ByteRangesOfKeysAndValues) {
  // Offsets count from the start of the full text, byte-order mark included: the first key, six
  // bytes with its quotes, covers bytes 3 to 9.
  const std::string text =
      "\xEF\xBB\xBF\"k\xC3\xA9y\" = \"\xE2\x82\xAC\"\r\n[\"t\xC3\xA9\"]\r\nx = [1, 2.5]\r\ny = { z = true }\r\n";
  auto doc = parse_toml_document(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  const Value& root = doc.value();
  ASSERT_EQ(root.entries.size(), 2u);
  // "k\xC3\xA9y" sorts before "t\xC3\xA9" by bytes.
  EXPECT_EQ(root.entries[0].key, "k\xC3\xA9y");
  // The span covers the quotes, while `key` holds the decoded name.
  EXPECT_EQ(slice(text, root.entries[0].key_span), "\"k\xC3\xA9y\"");
  EXPECT_EQ(slice(text, root.entries[0].value.span), "\"\xE2\x82\xAC\"");
  EXPECT_EQ(root.entries[0].value.text, "\xE2\x82\xAC");
  const Value& t = root.entries[1].value;
  // A table opened by a header has that header as its span, brackets included, and not the lines
  // below it.
  EXPECT_EQ(slice(text, t.span), "[\"t\xC3\xA9\"]");
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(slice(text, t.entries[0].value.span), "[1, 2.5]");
  EXPECT_EQ(slice(text, t.entries[0].value.items[1].span), "2.5");
  EXPECT_EQ(slice(text, t.entries[1].value.span), "{ z = true }");
  EXPECT_EQ(slice(text, t.entries[1].value.entries[0].value.span), "true");
}

TEST(TomlDocument, EntriesInAscendingByteOrder) {
  // Expected order by first byte: 0x42, 0x61, 0x62, 0xC3. Comparing bytes as signed would put the
  // last one first.
  auto doc = parse_toml_document("b = 1\n\"\xC3\xA9\" = 2\nB = 3\na = 4\n");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (const auto& e : doc->entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST(TomlDocument, SyntaxErrorSpanStaysInsideTheText) {
  for (const std::string text : {"a = ", "a = \"", "[a", "a = 1\na = 2", "\xC3\xA9 = = 1"}) {
    auto doc = parse_toml_document(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_LE(doc.error().span.start, doc.error().span.end);
    // `end` may equal the size, as for an error at the end of the input, but may not pass it.
    EXPECT_LE(doc.error().span.end, text.size()) << text;
    EXPECT_TRUE(doc.error().keys.empty());
  }
}

}  // namespace
}  // namespace velt::client::config
