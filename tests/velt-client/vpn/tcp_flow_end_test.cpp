/*
 * Builds flow-end errors through the factory functions, then checks the kind, the printed text and
 * whether that text would be shown, first with the verbose setting off and then with it on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "vpn/tcp_flows.hpp"

namespace velt::client {
namespace {

using K = TunTcpFlowError::Kind;

// Each way a flow can end prints its cause's own text after "tun tcp: ";
// ordinary connection ends (reset, aborted, broken pipe, closed dispatcher)
// stay quiet unless routes are verbose.
TEST(TunTcpFlowEnd, EachKindKeepsItsTextAndOrdinaryEndsStayQuiet) {
  // A value inherited from the shell would make the quiet rows visible and fail the table, so the
  // variable is cleared first.
  unsetenv("VELT_VERBOSE_ROUTES");
  const TunnelOpenError no_pool = TunnelOpenError::no_pool("tun: open stream", "up");
  const base::IoError refused = base::IoError::from_os(ECONNREFUSED);
  const base::IoError reset = base::IoError::from_os(ECONNRESET);
  const base::IoError broken = base::IoError::from_os(EPIPE);
  const veil::TwxpError too_large(veil::TwxpError::Kind::InitialDataTooLarge, 70000);
  struct Case {
    TunTcpFlowError error;
    K kind;
    std::string display;
    bool visible;
  };
  const std::vector<Case> cases = {
      {TunTcpFlowError::codec(too_large), K::Codec, too_large.display(), true},
      {TunTcpFlowError::open(no_pool), K::Open, "tun: open stream: no pool for upstream `up`", true},
      {TunTcpFlowError::carry(EgressError::mux(veil::MuxError::closed())), K::Carry, "dispatcher closed", false},
      {TunTcpFlowError::carry(EgressError::io(reset)), K::Carry, reset.display(), false},
      {TunTcpFlowError::carry(EgressError::io(broken)), K::Carry, broken.display(), false},
      {TunTcpFlowError::no_gateway(), K::NoGateway, "tun: split_direct enabled but physical gateway is unknown", true},
      {TunTcpFlowError::direct_connect(refused), K::DirectConnect, refused.display(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    // The filter gets the text and not the kind, so rewording an error can change whether it is
    // shown.
    EXPECT_EQ(tcp_flow_end_visible(c.error.display()), c.visible);
  }
  // The table found this same text quiet; it now shows, so the variable takes effect even after
  // earlier calls.
  setenv("VELT_VERBOSE_ROUTES", "1", 1);
  EXPECT_TRUE(tcp_flow_end_visible("dispatcher closed"));
  // Tests that run later in this process would otherwise inherit the verbose setting.
  unsetenv("VELT_VERBOSE_ROUTES");
}

}  // namespace
}  // namespace velt::client
