/*
 * Builds TunError values through their factory functions and compares the two text forms of each
 * with exact strings: the readable `display()` and the structured `debug()`, which names the
 * variant and its fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "velt/tun/tun_error.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

TEST(TunError, DisplayAndDebugForms) {
  // The system's own text of error 2 (ENOENT, ERROR_FILE_NOT_FOUND).
  const std::string not_found = velt::testing::os_text(2, "No such file or directory");
  // Rows are filled by position, and the last two members are both strings, so swapping them would
  // still compile and only fail at run time.
  struct Case {
    // Exit codes are signed 32-bit: 0xC0000005 is 3221225477 unsigned, less 4294967296 gives the
    // -1073741819 expected in both forms.
    TunError error;
    std::string display;
    // Quotes and backslashes inside a field are escaped here but left alone in `display`: a
    // command holding `\"` is expected as `\\\"`.
    std::string debug;
  } cases[] = {
      {TunError::tool_missing("route.exe"), "route.exe not found in PATH", "ToolMissing(\"route.exe\")"},
      {TunError::command_failed("route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1", 1),
       "command failed (exit 1): route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
       "CommandFailed { cmd: \"route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1\", exit_code: 1 }"},
      {TunError::command_failed("netsh.exe x", static_cast<std::int32_t>(0xC0000005u)),
       "command failed (exit -1073741819): netsh.exe x",
       "CommandFailed { cmd: \"netsh.exe x\", exit_code: -1073741819 }"},
      {TunError::command_failed("netsh.exe interface ip set address \"name=\\\"a\\\"\"", 2),
       "command failed (exit 2): netsh.exe interface ip set address \"name=\\\"a\\\"\"",
       "CommandFailed { cmd: \"netsh.exe interface ip set address \\\"name=\\\\\\\"a\\\\\\\"\\\"\", exit_code: 2 }"},
      {TunError::adapter_missing("Tidewater"), "TUN adapter `Tidewater` did not appear in the Windows interface list",
       "AdapterMissing { interface_name: \"Tidewater\" }"},
      {TunError::io(base::IoError::custom(base::IoErrorKind::InvalidInput, "CIDR `10.0.0.1` is missing `/prefix`")),
       "io: CIDR `10.0.0.1` is missing `/prefix`",
       "Io(Custom { kind: InvalidInput, error: \"CIDR `10.0.0.1` is missing `/prefix`\" })"},
      {TunError::io(base::IoError::from_os(2)), "io: " + not_found + " (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"" + not_found + "\" })"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one mismatch does not hide the rows after it.
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velt::tun
