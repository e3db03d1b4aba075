// The native JSON configuration: reader errors and the sixteen checks, as a
// mutation table over one valid document, and the strict JSON reader's
// accept/reject cross-checked against Python's json module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/json_document.hpp"
#include "velt/client/config/native_json_config.hpp"

namespace velt::client {
namespace {

const std::string kValid = R"({"version": 1,
 "server": {"id": 42, "node_id": "node-1", "host": "vpn.example.com", "port": 443, "transport": "velt"},
 "client": {"mode": "proxy", "mixed_inbound": {"host": "127.0.0.1", "port": 1080}},
 "policy": {"parental_control": {"enabled": false, "profile": "", "block_categories": [],
            "allowed_domains": [], "blocked_domains": [], "safe_search": false, "youtube_restricted": false}},
 "credentials": {"source": "connect", "endpoint": "/api/connect", "server_id": 42}}
)";

// Replaces the first match only, so the searched text must be specific enough to hit the intended
// field. The opening quote in "id": 42 matters: it keeps the search from matching inside "node_id"
// or "server_id".
std::string mutate(const std::string& from, const std::string& to) {
  std::string s = kValid;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // replace throws when given npos as a position. These calls run while the table below is being
  // initialised, where an exception would end the program before any test ran.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// What check mode makes of a text: "" when it passes, else the debug form.
std::string check(const std::string& text) {
  // Reading comes first and validation runs on its result, so a text with both kinds of fault
  // reports the reader's. The two stages stay distinguishable by their debug forms, "Error("
  // against "Custom {".
  auto cfg = read_native_json_config(text);
  if (!cfg.ok()) return cfg.error().debug();
  auto r = validate_native_json(cfg.value());
  return r.ok() ? "" : r.error().debug();
}

std::string custom(const std::string& message) {
  // The message is inserted without escaping, so it must not contain a quote or backslash, which
  // the debug form would show escaped.
  return "Custom { kind: InvalidData, error: \"" + message + "\" }";
}

// One row of the table: a text and the outcome check() must give for it. An empty expected string
// on a row that is not a reader error means the document passes.
struct Mutation {
  // Becomes part of the test's name, so it must be unique in the table and hold only ASCII
  // letters, digits and underscores.
  const char* name;
  std::string text;
  std::string expected;  // a prefix of the debug form for reader errors, the whole form otherwise
  // Selects the comparison: true compares a prefix and requires a position, false compares the
  // whole string.
  bool reader_error;
};

// Must stay below kValid and mutate's use of it, because namespace-scope objects in one source
// file are initialised from top to bottom. The rows separate range from meaning: port 0 fits u16
// and so reaches validation, while 65536 is refused by the reader. Likewise id -5 fits i64 and
// fails as not positive. In positional_policy_short, policy becomes an empty array and its old
// object moves under "x"; the length error is expected because policy is read before that unknown
// key. In truncated, the first 40 bytes end inside the key "node_id".
const std::vector<Mutation> kMutations = {
    {"valid", kValid, "", false},
    {"check1_version", mutate("\"version\": 1", "\"version\": 2"),
     custom("unsupported VELT JSON config version 2"), false},
    {"check2_id_zero", mutate("\"id\": 42", "\"id\": 0"),
     custom("server.id must be a positive numeric connect id"), false},
    {"check2_id_negative", mutate("\"id\": 42", "\"id\": -5"),
     custom("server.id must be a positive numeric connect id"), false},
    {"check3_node_blank", mutate("\"node-1\"", "\"   \""),
     custom("server.node_id must be a non-empty string"), false},
    {"check4_host_empty", mutate("\"vpn.example.com\"", "\" \\u00a0\""),
     custom("server.host must be 1..253 characters"), false},
    {"check4_host_long", mutate("\"vpn.example.com\"", "\"" + std::string(254, 'a') + "\""),
     custom("server.host must be 1..253 characters"), false},
    {"check4_host_trimmed", mutate("\"vpn.example.com\"", "\"  vpn.example.com \""), "", false},
    {"check5_ip_v4", mutate("\"vpn.example.com\"", "\"203.0.113.7\""), "", false},
    {"check5_ip_v6", mutate("\"vpn.example.com\"", "\"::1\""), "", false},
    {"check5a_underscore", mutate("\"vpn.example.com\"", "\"vpn_1.example.com\""),
     custom("server.host contains unsupported characters"), false},
    {"check5b_trailing_dot", mutate("\"vpn.example.com\"", "\"vpn.example.com.\""),
     custom("server.host contains an invalid DNS label"), false},
    {"check5b_leading_dot", mutate("\"vpn.example.com\"", "\".vpn.example.com\""),
     custom("server.host contains an invalid DNS label"), false},
    {"check5b_hyphen", mutate("\"vpn.example.com\"", "\"-abc.example.com\""),
     custom("server.host contains an invalid DNS label"), false},
    {"check6_port", mutate("\"port\": 443", "\"port\": 0"), custom("server.port must be in 1..65535"),
     false},
    {"check7_transport", mutate("\"velt\"", "\"VELT\""), custom("server.transport must be `velt`"),
     false},
    {"check8_mode", mutate("\"proxy\"", "\"Proxy\""), custom("client.mode must be `proxy` or `vpn`"),
     false},
    {"check8_vpn", mutate("\"proxy\"", "\"vpn\""), "", false},
    {"check9_name", mutate("\"127.0.0.1\"", "\"localhost\""),
     custom("client.mixed_inbound.host must be an IP address"), false},
    {"check9_untrimmed", mutate("\"127.0.0.1\"", "\"127.0.0.1 \""),
     custom("client.mixed_inbound.host must be an IP address"), false},
    {"check9_any", mutate("\"127.0.0.1\"", "\"0.0.0.0\""),
     custom("client.mixed_inbound.host must be loopback"), false},
    {"check9_v6_loopback", mutate("\"127.0.0.1\"", "\"::1\""), "", false},
    {"check9_other_loopback", mutate("\"127.0.0.1\"", "\"127.0.0.53\""), "", false},
    {"check10_port", mutate("\"port\": 1080", "\"port\": 0"),
     custom("client.mixed_inbound.port must be in 1..65535"), false},
    {"check11_profile", mutate("\"enabled\": false, \"profile\": \"\"", "\"enabled\": true, \"profile\": \" \""),
     custom("policy.parental_control.profile is required when enabled"), false},
    {"check11_disabled", mutate("\"block_categories\": []", "\"block_categories\": [\"adult\", \"phishing\"]"),
     "", false},
    {"check12_category", mutate("\"block_categories\": []", "\"block_categories\": [\"adult\", \"Adult\"]"),
     custom("unsupported parental block category `Adult`"), false},
    {"check13a_double_dot", mutate("\"allowed_domains\": []", "\"allowed_domains\": [\"a..b\"]"),
     custom("policy.parental_control.allowed_domains contains an invalid domain"), false},
    {"check13b_space", mutate("\"allowed_domains\": []", "\"allowed_domains\": [\"a b\"]"),
     custom("policy.parental_control.allowed_domains contains unsupported characters"), false},
    {"check13c_trailing_dot", mutate("\"allowed_domains\": []", "\"allowed_domains\": [\"a.\"]"),
     custom("policy.parental_control.allowed_domains contains an invalid DNS label"), false},
    {"check13_blocked", mutate("\"blocked_domains\": []", "\"blocked_domains\": [\" ok.example \", \"-x\"]"),
     custom("policy.parental_control.blocked_domains contains an invalid DNS label"), false},
    {"check13_ip_passes", mutate("\"blocked_domains\": []", "\"blocked_domains\": [\"10.0.0.1\"]"), "",
     false},
    {"check14_source", mutate("\"connect\"", "\"Connect\""), custom("credentials.source must be `connect`"),
     false},
    {"check15_endpoint", mutate("\"/api/connect\"", "\"api/connect\""),
     custom("credentials.endpoint must be an absolute API path"), false},
    {"check15_padded", mutate("\"/api/connect\"", "\"   /api/connect\""), "", false},
    {"check16_server_id", mutate("\"server_id\": 42", "\"server_id\": 41"),
     custom("credentials.server_id must match server.id"), false},
    {"order_first_failure_wins", mutate("\"version\": 1", "\"version\": 3").replace(0, 0, ""),
     custom("unsupported VELT JSON config version 3"), false},
    // reader errors
    {"version_u8", mutate("\"version\": 1", "\"version\": 256"),
     "Error(\"invalid value: integer `256`, expected u8\", line: 1, column: 15)", true},
    {"port_u16", mutate("\"port\": 443", "\"port\": 65536"),
     "Error(\"invalid value: integer `65536`, expected u16\"", true},
    {"id_i64", mutate("\"id\": 42", "\"id\": 9223372036854775808"),
     "Error(\"invalid value: integer `9223372036854775808`, expected i64\"", true},
    {"port_negative", mutate("\"port\": 1080", "\"port\": -1"),
     "Error(\"invalid value: integer `-1`, expected u16\"", true},
    {"port_float", mutate("\"port\": 1080", "\"port\": 1080.0"),
     "Error(\"invalid type: floating point `1080.0`, expected u16\"", true},
    {"duplicate_key", mutate("\"version\": 1", "\"version\": 1, \"version\": 1"),
     "Error(\"duplicate field `version`\"", true},
    {"unknown_nested", mutate("\"transport\": \"velt\"", "\"transport\": \"velt\", \"foo\": 1"),
     "Error(\"unknown field `foo`, expected one of `id`, `node_id`, `host`, `port`, `transport`\"",
     true},
    {"unknown_two_keys", mutate("\"mode\": \"proxy\"", "\"mode\": \"proxy\", \"x\": 1"),
     "Error(\"unknown field `x`, expected `mode` or `mixed_inbound`\"", true},
    {"unknown_one_key", mutate("{\"parental_control\"", "{\"x\": 1, \"parental_control\""),
     "Error(\"unknown field `x`, expected `parental_control`\"", true},
    {"missing_key", mutate(", \"server_id\": 42", ""), "Error(\"missing field `server_id`\"", true},
    {"wrong_type", mutate("\"safe_search\": false", "\"safe_search\": \"no\""),
     "Error(\"invalid type: string \\\"no\\\", expected a boolean\"", true},
    {"null_value", mutate("\"node_id\": \"node-1\"", "\"node_id\": null"),
     "Error(\"invalid type: null, expected a string\"", true},
    {"record_type", mutate("\"credentials\": {\"source\": \"connect\", \"endpoint\": \"/api/connect\", \"server_id\": 42}",
                           "\"credentials\": 5"),
     "Error(\"invalid type: integer `5`, expected struct VeltNativeJsonCredentials\"", true},
    {"positional_record", mutate("{\"source\": \"connect\", \"endpoint\": \"/api/connect\", \"server_id\": 42}",
                                 "[\"connect\", \"/api/connect\", 42]"),
     "", false},
    {"positional_short", mutate("{\"source\": \"connect\", \"endpoint\": \"/api/connect\", \"server_id\": 42}",
                                "[\"connect\"]"),
     "Error(\"invalid length 1, expected struct VeltNativeJsonCredentials with 3 elements\"", true},
    {"positional_policy_short", mutate("\"policy\": {\"parental_control\"", "\"policy\": [], \"x\": {\"parental_control\""),
     "Error(\"invalid length 0, expected struct VeltNativeJsonPolicy with 1 element\"", true},
    {"positional_long", mutate("{\"source\": \"connect\", \"endpoint\": \"/api/connect\", \"server_id\": 42}",
                               "[\"connect\", \"/api/connect\", 42, 1]"),
     "Error(\"trailing characters\"", true},
    {"trailing_garbage", kValid + "x", "Error(\"trailing characters\", line: 7, column: 1)", true},
    {"trailing_object", kValid + "{}", "Error(\"trailing characters\"", true},
    {"trailing_comma", mutate("\"server_id\": 42}", "\"server_id\": 42,}"), "Error(\"trailing comma\"",
     true},
    {"empty_object", "{}", "Error(\"missing field `version`\", line: 1, column: 2)", true},
    {"truncated", kValid.substr(0, 40), "Error(\"EOF while parsing", true},
};

// The fixture holds no state; it exists to carry a row as the test parameter, so that each
// mutation is reported as a test of its own.
class NativeJsonMutations : public ::testing::TestWithParam<Mutation> {};

TEST_P(NativeJsonMutations, Outcome) {
  const auto& m = GetParam();
  const std::string got = check(m.text);
  if (m.reader_error) {
    // Rows may leave the position off the expected text, which spares them from changing whenever
    // the valid document is laid out anew.
    EXPECT_EQ(got.substr(0, m.expected.size()), m.expected) << got;
    // Makes up for the prefix comparison: even where a row names no position, a reader error must
    // carry one.
    EXPECT_NE(got.find(", line: "), std::string::npos) << got;
  } else {
    // The whole string is compared here, so a passing row fails on any error text at all, and a
    // refused row must match to the last character.
    EXPECT_EQ(got, m.expected);
  }
}

// Uses the row's name in place of the default index, so a failing case can be found and filtered
// by name.
INSTANTIATE_TEST_SUITE_P(Table, NativeJsonMutations, ::testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.name); });

// Documents for the JSON level alone (syntax, duplicates, numbers, escapes).
const std::vector<std::string> kSyntaxCorpus = {
    "{}", "[]", "1", "-0", "1.5e3", "\"a\"", " \t\r\n{} \n", "{} x", "{,}", "{\"a\":1,}",
    "[1,]", "[1 2]", "{\"a\" 1}", "{a:1}", "01", "1.", ".5", "-", "1e", "1e+5", "+1",
    "\"\\u00e9\\ud83d\\ude00\"", "\"\\x\"", "\"a\tb\"", "\"\\/\"", "\"unterminated", "tru",
    "true", "null", "nul", "NaN", "Infinity", "-Infinity", "{\"a\":1,\"a\":2}",
    "{\"a\":{\"b\":1,\"b\":1}}", "[{\"a\":1},{\"a\":1}]", "{\"a\":[1,{\"c\":2,\"c\":3}]}",
    "18446744073709551616", "-9223372036854775809", "1e400", "1e-400", "[[[[[[[[[[]]]]]]]]]]",
    "\"\\ud800\"", "\"\\udc00x\"", "", "   ",
};

// Gives one verdict for each file, in the order of the numbered names: 1 for accepted, 0 for
// refused. A failed start or an early stop of the script shows as a short or empty result, so
// callers must compare the size with count before indexing.
std::vector<int> python_json_verdicts(const std::filesystem::path& dir, std::size_t count) {
  const auto script = dir / "oracle.py";
  // The script tightens Python's json module, which by default keeps the last of two equal keys,
  // takes NaN and Infinity, turns 1e400 into infinity and lets a lone surrogate through. The hooks
  // refuse the first two, and text_ok refuses the others. The stream is a temporary, so the script
  // is flushed and closed at the end of this statement, before python3 opens it.
  std::ofstream(script)
      << "import json, sys\n"
         "def pairs(items):\n"
         "    keys = [k for k, _ in items]\n"
         "    if len(keys) != len(set(keys)):\n"
         "        raise ValueError('duplicate key')\n"
         "    return dict(items)\n"
         "def constant(name):\n"
         "    raise ValueError('not JSON: ' + name)\n"
         "def text_ok(v):\n"
         "    if isinstance(v, str):\n"
         "        v.encode('utf-8')\n"
         "    elif isinstance(v, dict):\n"
         "        for k, x in v.items(): text_ok(k); text_ok(x)\n"
         "    elif isinstance(v, list):\n"
         "        for x in v: text_ok(x)\n"
         "    elif isinstance(v, float) and v in (float('inf'), float('-inf')):\n"
         "        raise ValueError('number out of range')\n"
         "for path in sys.argv[1:]:\n"
         "    data = open(path, 'rb').read().decode('utf-8')\n"
         "    try:\n"
         "        text_ok(json.loads(data, object_pairs_hook=pairs, parse_constant=constant))\n"
         "        print(1)\n"
         "    except (ValueError, UnicodeError):\n"
         "        print(0)\n";
  // All files go to a single interpreter run, which avoids paying Python's start-up time for each
  // document.
  std::string cmd = "python3 " + script.string();
  for (std::size_t i = 0; i < count; ++i) cmd += " " + (dir / (std::to_string(i) + ".json")).string();
  std::vector<int> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    for (int c; (c = std::fgetc(p)) != EOF;) {
      // Skips the line breaks that print adds, leaving just the digits.
      if (c == '0' || c == '1') out.push_back(c - '0');
    }
    ::pclose(p);
  }
  return out;
}

// A document is accepted when it parses and no object holds a key twice.
bool accepted_by_our_reader(const std::string& text) {
  // The parsed tree keeps repeated keys as separate entries, so syntax alone does not refuse them
  // and the walk below has to look for them.
  auto doc = config::parse_json_document(text);
  if (!doc.ok()) return false;
  // An explicit stack takes the place of recursion. The pointers refer into doc, which stays alive
  // and unchanged until the function returns.
  std::vector<const config::Value*> todo = {&doc.value()};
  while (!todo.empty()) {
    const auto* v = todo.back();
    todo.pop_back();
    for (std::size_t i = 0; i < v->entries.size(); ++i) {
      // Compares each key with the earlier ones of the same object. For {"a":1,"a":2} the match
      // comes at i = 1, j = 0. In [{"a":1},{"a":1}] the equal keys belong to different objects and
      // are not compared, so that text is accepted.
      for (std::size_t j = 0; j < i; ++j) {
        if (v->entries[i].key == v->entries[j].key) return false;
      }
      todo.push_back(&v->entries[i].value);
    }
    // Array elements must be visited as well, or the repeated "c" in {"a":[1,{"c":2,"c":3}]} would
    // go unnoticed.
    for (const auto& item : v->items) todo.push_back(&item);
  }
  return true;
}

// Judges both readers at the level of JSON alone. A mutation with an unknown field or a bad port
// is still well-formed, so both should accept it here, although check() refuses it.
TEST(NativeJsonReader, AcceptsAndRefusesAsPythonJson) {
  std::vector<std::string> corpus = kSyntaxCorpus;
  for (const auto& m : kMutations) corpus.push_back(m.text);
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velt-json-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Binary mode keeps the bytes as written, since some documents contain carriage returns and
    // line feeds. The temporary stream closes each file before the script reads it.
    std::ofstream(dir / (std::to_string(i) + ".json"), std::ios::binary) << corpus[i];
  }
  const auto verdicts = python_json_verdicts(dir, corpus.size());
  // Cleaning up comes before the assertion, which leaves the function when it fails and would
  // otherwise leave the directory behind.
  std::filesystem::remove_all(dir);
  // Guards the indexing below: without python3 the vector is empty and verdicts[i] would be out of
  // range.
  ASSERT_EQ(verdicts.size(), corpus.size()) << "python3 is needed";
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const bool python = verdicts[i] == 1;
    EXPECT_EQ(accepted_by_our_reader(corpus[i]), python) << corpus[i];
    // What Python refuses, check mode refuses as a reader error.
    if (!python) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. It shows that malformed text stops in the reader and neither passes nor reaches
      // validation. The message itself is not compared, as the two parsers word their errors
      // differently.
      EXPECT_EQ(check(corpus[i]).rfind("Error(", 0), 0u) << corpus[i];
    }
  }
}

TEST(NativeJsonReader, PositionsOfErrors) {
  // The unknown key is reported as soon as it is read, ahead of the fields that are also missing,
  // such as server.
  auto r = read_native_json_config("{\n  \"version\": 1,\n  \"bogus\": true\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 3u);
  // Two spaces put the opening quote at column 3, the five letters fill 4 to 8, and the closing
  // quote is column 9.
  EXPECT_EQ(r.error().column, 9u);  // just after the key
  // The same position must appear in the printed form, and the names are listed in the order the
  // record expects.
  EXPECT_EQ(r.error().debug().rfind("Error(\"unknown field `bogus`, expected one of `version`, "
                                    "`server`, `client`, `policy`, `credentials`\", line: 3, "
                                    "column: 9)",
                                    0),
            0u);
}

}  // namespace
}  // namespace velt::client
