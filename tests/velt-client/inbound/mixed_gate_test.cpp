/*
 * Checks the decisions made around a mixed inbound port: which protocol a first byte selects, when
 * dropped connections are reported, and which connection-end texts stay unprinted. Time is passed
 * in as a value and stderr is captured, so the tests neither sleep nor need a socket. The last
 * test joins the quiet-text rule with the verbose setting from the environment.
 */
#include "velt/client/inbound/mixed_gate.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "verbose_env.hpp"

namespace velt::client {
namespace {

// Uppercase letters A to Z select HTTP. '@' and '[' are the bytes just before 'A' and just after
// 'Z', so they catch a range check that is off by one.
TEST(MixedGate, FirstByteClassification) {
  struct Case {
    std::uint8_t byte;
    FirstByte kind;
  } cases[] = {{0x05, FirstByte::Socks5}, {'A', FirstByte::Http},         {'G', FirstByte::Http},
               {'Z', FirstByte::Http},    {'g', FirstByte::Unclassified}, {'@', FirstByte::Unclassified},
               {'[', FirstByte::Unclassified}, {0x04, FirstByte::Unclassified}, {0x00, FirstByte::Unclassified},
               {0x16, FirstByte::Unclassified}};
  for (const auto& c : cases) EXPECT_EQ(classify_first_byte(c.byte), c.kind) << int(c.byte);
}

TEST(MixedGate, DropsAreReportedAtMostOncePer10SecondsWithACount) {
  GateDropReport report;
  // This is the clock's zero point, so a report that took a zero time to mean "just reported"
  // would fail the first check below.
  const base::Clock::TimePoint t0{};
  using std::chrono::seconds;
  // The count picks the wording: 1 gives "1 connection", 501 gives "501 connections".
  auto line = [](int n) {
    return fmt::format("warn: mixed inbound dropped {} connection{} without a reply (backed off, inactive, silent or "
                       "unrecognised)",
                       n, n == 1 ? "" : "s");
  };
  EXPECT_EQ(report.record(t0), line(1)) << "the first drop is reported at once";
  for (int i = 0; i < 499; ++i) EXPECT_EQ(report.record(t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(report.record(t0 + seconds(9)), std::nullopt);
  // The 499 drops at 1 s and the one at 9 s were held back; this drop makes 501. Exactly 10 s
  // after the last report is already enough.
  EXPECT_EQ(report.record(t0 + seconds(10)), line(501));
  EXPECT_EQ(report.record(t0 + seconds(15)), std::nullopt);
  // The interval restarts at the 10 s report, so the drop at 15 s is held and counted here with
  // this one, giving 2.
  EXPECT_EQ(report.record(t0 + seconds(30)), line(2));
}

// Quiet texts are recognised by content, with or without a prefix such as "open stream failed: ".
// The error number must match as a whole: 1040 begins with 104 but is not quiet.
TEST(MixedGate, QuietConnectionEndTexts) {
  struct Case {
    const char* text;
    bool quiet;
  } cases[] = {
      {"An existing connection was forcibly closed by the remote host. (os error 10054)", true},
      {"An established connection was aborted by the software in your host machine. (os error 10053)", true},
      {"open stream failed: dispatcher closed", true},
      {"Connection reset by peer (os error 104)", true},
      {"Software caused connection abort (os error 103)", true},
      {"Broken pipe (os error 32)", false},
      {"early eof", false},
      {"invalid SOCKS5 request", false},
      {"Network is down (os error 1040)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quiet_conn_end_text(c.text), c.quiet) << c.text;
}

// Unset, "0" and "off" leave quiet texts unprinted, while "1" and also uppercase "FALSE" print
// them. Texts that are not quiet are printed whatever the setting.
TEST(MixedGate, ConnectionEndLineHonoursVerboseMode) {
  struct Case {
    const char* env;
    const char* text;
    const char* printed;
  } cases[] = {
      {nullptr, "os error 10054", ""},
      {"0", "os error 10054", ""},
      {"off", "dispatcher closed", ""},
      {"1", "os error 10054", "client conn ended: os error 10054\n"},
      {"FALSE", "dispatcher closed", "client conn ended: dispatcher closed\n"},
      {nullptr, "invalid SOCKS5 request", "client conn ended: invalid SOCKS5 request\n"},
      {"0", "open stream failed: no pool", "client conn ended: open stream failed: no pool\n"},
  };
  for (const auto& c : cases) {
    // The variable has to be set before report_conn_end runs, and a fresh guard and capture per
    // row keep one case's output out of the next.
    VerboseEnv env(c.env);
    velt::testing::CapturedOutput capture;
    report_conn_end(c.text);
    EXPECT_EQ(capture.err(), c.printed) << (c.env ? c.env : "(unset)") << " " << c.text;
  }
}

}  // namespace
}  // namespace velt::client
