/*
 * Pins how a configuration text is classified as JSON or TOML and what run_config_check reports
 * for it. Tables of inputs drive the tests, so a new case is usually a new row. The sniffed format
 * selects the reader, and the debug() form of the error then shows which reader or later check
 * refused the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/client/config/config_check.hpp"

namespace velt::client {
namespace {

TEST(ConfigCheck, FormatSniffing) {
  // The first character after leading white space decides. U+00A0, U+3000 and U+2028 are skipped
  // like ASCII blanks, but a byte order mark is not, so a marked document counts as TOML.
  const std::vector<std::pair<std::string, ConfigFormat>> rows = {
      {"{}", ConfigFormat::Json},
      {" \t\r\n{", ConfigFormat::Json},
      {"\v\f{", ConfigFormat::Json},
      {"\xC2\xA0{", ConfigFormat::Json},
      {"\xE3\x80\x80\xE2\x80\xA8{", ConfigFormat::Json},
      {"\xEF\xBB\xBF{", ConfigFormat::Toml},
      {"", ConfigFormat::Toml},
      {"  \n", ConfigFormat::Toml},
      {"a = {}", ConfigFormat::Toml},
      {"[x]", ConfigFormat::Toml},
  };
  for (const auto& [text, format] : rows) {
    EXPECT_EQ(sniff_config_format(text), format) << text;
  }
}

TEST(ConfigCheck, ErrorShapesByFormat) {
  struct Row {
    std::string text;
    std::string prefix;
  };
  // Columns count from 1: in "{ a = 1 }" the bare key sits at column 3, after the brace and the
  // space.
  const std::vector<Row> rows = {
      // Other white space before the brace selects JSON, whose reader refuses it.
      {"\xC2\xA0{}", "Error(\"expected value\", line: 1, column: 1)"},
      {"\xEF\xBB\xBF{}", "Error { message: "},
      {"{ a = 1 }", "Error(\"key must be a string\", line: 1, column: 3)"},
      {"", "\"config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
           "`server`/`sni`/`uuid` fields\""},
      {"{\"version\": 2, \"server\": [1, \"n\", \"h\", 1, \"velt\"], \"client\": [\"vpn\", "
       "[\"::1\", 1]], \"policy\": [[false, \"\", [], [], [], false, false]], \"credentials\": "
       "[\"connect\", \"/\", 1]}",
       "Custom { kind: InvalidData, error: \"unsupported VELT JSON config version 2\" }"},
  };
  for (const auto& row : rows) {
    auto r = run_config_check("x", row.text);
    ASSERT_FALSE(r.ok()) << row.text;
    const std::string got = r.error().debug();
    // substr clamps to the length of got, so a shorter error gives a mismatch and not an
    // exception.
    EXPECT_EQ(got.substr(0, row.prefix.size()), row.prefix) << got;
  }
}

TEST(ConfigCheck, CompilesTheRoutingSection) {
  // Without an upstream the check fails before routing matters, so each row starts from this valid
  // one.
  const std::string up =
      "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:1\"\nsni = \"s\"\nuuid = \"u\"\n";
  struct Row {
    std::string toml;
    std::string error;  // empty: the check passes
  };
  const std::vector<Row> rows = {
      {up, ""},
      {up + "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n", ""},
      {up + "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"zz\" }\n",
       "\"routing: unknown upstream `zz`\""},
      {up + "[routing]\ndefault_action = { kind = \"Direct\" }\n",
       "\"routing: unknown action kind `Direct`\""},
      {up + "[routing]\ndefault_action = { kind = \"direct\", upstream = \"a\" }\n",
       "\"routing: `upstream` only applies to proxy/chain actions\""},
  };
  for (const auto& row : rows) {
    auto r = run_config_check("x.toml", row.toml);
    // Success maps to the empty string, so a row that should fail but passes is caught too.
    EXPECT_EQ(r.ok() ? std::string() : r.error().debug(), row.error) << row.toml;
  }
  // Only the "routing: " prefix is compared, which leaves the rest of the message free.
  auto missing = run_config_check(
      "x.toml", up + "[routing]\ndefault_action = [\"direct\"]\ngeosite_files = [\"/nonexistent/x.txt\"]\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().debug().rfind("\"routing: ", 0), 0u) << missing.error().debug();
}

}  // namespace
}  // namespace velt::client
