/*
 * Checks that a DeviceError built for a given opening step reports that step's kind and carries
 * the given text into its display and debug forms. The rows differ in factory and text, and one
 * loop makes the same checks on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velt/tun/device_error.hpp"

namespace velt::tun {
namespace {

using K = DeviceError::Kind;

// Each way opening the adapter fails shows the driver's or the system's
// text after "wintun: ", and keeps which step failed.
TEST(DeviceError, EachFailureKeepsItsText) {
  struct Case {
    DeviceError error;
    K kind;
    std::string display;
    std::string debug;
  };
  // The prefix belongs to the display form only. The debug form quotes the bare text under a field
  // called error.
  const std::vector<Case> cases = {
      {DeviceError::load_driver("wintun.dll not found"), K::LoadDriver, "wintun: wintun.dll not found",
       "LoadDriver { error: \"wintun.dll not found\" }"},
      {DeviceError::open_adapter("WintunOpenAdapter failed"), K::OpenAdapter, "wintun: WintunOpenAdapter failed",
       "OpenAdapter { error: \"WintunOpenAdapter failed\" }"},
      {DeviceError::start_session("WintunStartSession failed"), K::StartSession,
       "wintun: WintunStartSession failed", "StartSession { error: \"WintunStartSession failed\" }"},
      {DeviceError::start_thread("Resource temporarily unavailable"), K::StartThread,
       "wintun: Resource temporarily unavailable", "StartThread { error: \"Resource temporarily unavailable\" }"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the kind check alone would not show which one it was.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Looks the text up by the field name used in the debug form.
    EXPECT_FALSE(c.error.text("error").empty());
  }
}

}  // namespace
}  // namespace velt::tun
