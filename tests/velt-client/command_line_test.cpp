/*
 * Checks how program arguments become a check flag and a configuration path, and how a setting's
 * text switches domain analytics on or off. program_arguments drops the program name and passes
 * the rest on as raw bytes; parse_command_line then decides which of them are usable. Both table
 * tests name the failing input in their messages. The last test compares two reads of the cached
 * switch, without expecting a particular value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/client/app/command_line.hpp"
#include "velt/client/config/domain_analytics.hpp"

namespace velt::client {
namespace {

// `path` is the path expected after parsing, so rows that set none, or no usable one, hold the
// default.
struct CliRow {
  std::vector<std::string> args;
  bool check;
  std::string path;
};

TEST(ParseCommandLine, Table) {
  const std::string def(kDefaultConfigPath);
  // The last usable path wins, whichever option gave it: a.toml then b.toml gives b.toml. --config
  // takes the next word whatever it looks like, even --check. --check-config may stand alone and
  // also takes the next word, except --config, which is read as an option of its own. Words match
  // exactly, including case. A path that is not UTF-8 is consumed but leaves the earlier path in
  // place, and in the `=` form the whole argument is ignored, so it does not ask for a check
  // either.
  const std::vector<CliRow> rows = {
      {{}, false, def},
      {{"check"}, true, def},
      {{"--check"}, true, def},
      {{"check-config"}, true, def},
      {{"--check-config"}, true, def},
      {{"--check-config", "my.toml"}, true, "my.toml"},
      {{"--check-config", "--config", "other.toml"}, true, "other.toml"},
      {{"--check-config", "-x"}, true, "-x"},
      {{"--check-config", "-"}, true, "-"},
      {{"--check-config", "check"}, true, "check"},
      {{"--check-config=x.json"}, true, "x.json"},
      {{"--check-config="}, true, ""},
      {{"--config", "--check"}, false, "--check"},
      {{"--config", "a.toml", "--config", "b.toml"}, false, "b.toml"},
      {{"--config"}, false, def},
      {{"a.toml", "--config"}, false, def},
      {{"--config="}, false, ""},
      {{"--config=c.toml", "check"}, true, "c.toml"},
      {{"check", "--config=c.toml", "--config=d.toml"}, true, "d.toml"},
      {{"--check-config", "x.toml", "--config", "y.toml"}, true, "y.toml"},
      {{"CHECK"}, false, def},
      {{"-check"}, false, def},
      {{"check-config=x"}, false, def},
      {{"--checkconfig"}, false, def},
      {{"--check=x"}, false, def},
      {{"--Config", "x"}, false, def},
      {{"x.toml"}, false, def},
      {{"check", "check", "--check"}, true, def},
      // text that is not UTF-8 is never a word and never a path
      {{"--config", "bad\xff.toml"}, false, def},
      {{"--config", "a.toml", "--config", "bad\xff.toml"}, false, "a.toml"},
      {{"--config", "bad\xff", "b.toml"}, false, def},
      {{"--check-config", "bad\xff"}, true, def},
      {{"--config=bad\xff"}, false, def},
      {{"--check-config=\xff"}, false, def},
      {{"--check-config=a\xff.toml", "check"}, true, def},
      {{"--check-config=a.toml", "--check-config=\xff" "b.toml"}, true, "a.toml"},
      {{"check\xff"}, false, def},
  };
  for (const auto& row : rows) {
    // Brackets keep argument boundaries visible in a failure message.
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    const auto cl = parse_command_line(row.args);
    EXPECT_EQ(cl.check, row.check) << joined;
    EXPECT_EQ(cl.config_path, row.path) << joined;
  }
}

TEST(ProgramArguments, SkipsTheProgramName) {
  // Named strings, since argv needs writable char pointers that stay valid through the call.
  std::string a0 = "velt-client", a1 = "--config", a2 = "bad\xff.toml", a3 = "ok.toml";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  const auto args = program_arguments(4, argv);
  EXPECT_EQ(args, (std::vector<std::string>{"--config", "bad\xff.toml", "ok.toml"}));
  // "--config" consumes the unusable path; "ok.toml" is then an unknown word.
  EXPECT_EQ(parse_command_line(args).config_path, kDefaultConfigPath);
}

TEST(DomainAnalytics, Table) {
  struct Row {
    std::optional<std::string> value;
    bool enabled;
  };
  // Off means unset, not UTF-8, or exactly 0, off or false in any ASCII case. Other text means on,
  // including "no", "00" and "offf", so matching is neither by prefix nor by number.
  const std::vector<Row> rows = {
      {std::nullopt, false}, {"0", false},     {"off", false},  {"OFF", false},
      {"Off", false},        {"False", false}, {"FALSE", false}, {"false", false},
      {"1", true},           {"on", true},     {"yes", true},   {"00", true},
      {"no", true},          {"", true},       {"offf", true},  {"falsey", true},
      {"\xC3\xA9", true},    {"x", true},      {"\xff", false},
  };
  for (const auto& row : rows) {
    // The view points into the row's own string, which outlives the call.
    const auto v = row.value ? std::optional<std::string_view>(*row.value) : std::nullopt;
    EXPECT_EQ(domain_analytics_from(v), row.enabled) << (row.value ? *row.value : "<unset>");
  }
}

TEST(DomainAnalytics, ReadOnceAndStable) {
  const bool first = domain_analytics_enabled();
  EXPECT_EQ(domain_analytics_enabled(), first);
}

}  // namespace
}  // namespace velt::client
