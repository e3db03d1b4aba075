/*
 * Pins the plain and the quoted, escaped text form of the routing actions, and which of them go
 * through an upstream.
 */
#include "velt/routing/action.hpp"

#include <gtest/gtest.h>

namespace velt::routing {
namespace {

TEST(Action, DisplayAndDebugForms) {
  struct Case {
    Action action;
    const char* display;
    const char* debug;
    bool through_upstream;
  };
  const Case cases[] = {
      {Action::direct(), "direct", "Direct", false},
      {Action::block(), "block", "Block", false},
      {Action::proxy("hk-1"), "proxy(hk-1)", "Proxy(\"hk-1\")", true},
      {Action::chain("a\"b"), "chain(a\"b)", "Chain(\"a\\\"b\")", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.display(), c.display);
    EXPECT_EQ(c.action.debug(), c.debug);
    EXPECT_EQ(c.action.through_upstream(), c.through_upstream);
  }
  // The kind takes part in equality: one name under proxy and under chain makes two different
  // actions.
  EXPECT_NE(Action::proxy("a"), Action::chain("a"));
}

}  // namespace
}  // namespace velt::routing
