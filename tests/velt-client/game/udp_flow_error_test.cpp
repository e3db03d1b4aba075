/*
 * Pins the texts and causes of TunUdpFlowError, the error of a UDP flow that could not start or go
 * on. The first test builds errors through the factory functions and compares kind, display text
 * and debug text with a table. The second reads the stored cause back by type with payload() and
 * the stored names with text(). Several kinds print their cause's text unchanged, so the kind and
 * debug form are what tell them apart.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "velt/client/game/udp_flow_error.hpp"

namespace velt::client {
namespace {

using K = TunUdpFlowError::Kind;

// Each way a UDP flow of the adapter fails prints the text its failure line
// has always shown, and keeps its cause for the debug form.
TEST(TunUdpFlowError, EachFailureKeepsItsText) {
  // The causes are built once and used twice, to make the error and to compute the expected text.
  // Where a row calls display() or debug() on the cause, it checks the wrapping and not the
  // system's wording for the error number.
  const base::IoError unreachable = base::IoError::from_os(ENETUNREACH);
  const base::IoError not_found = base::IoError::with_message(base::IoErrorKind::NotFound, "no answer");
  const tun::TunError route_failed = tun::TunError::command_failed("route add 203.0.113.9/32", 1);
  const PoolError timed_out = PoolError::acquire_timed_out("a");
  const veil::NativeUdpDatagramError too_large(veil::TwxpError(veil::TwxpError::Kind::InitialDataTooLarge, 70000));
  // One error with its three expected views. The kind is compared as well because texts can
  // coincide: Resolve and ServerResolve both display "no answer" for the same cause, and Route and
  // Socket both display the text of unreachable.
  struct Case {
    TunUdpFlowError error;
    K kind;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {TunUdpFlowError::ipv4_only(), K::Ipv4Only, "direct UDP egress supports IPv4 targets only", "Ipv4Only"},
      {TunUdpFlowError::no_gateway(), K::NoGateway, "direct UDP public egress requires a physical gateway",
       "NoGateway"},
      {TunUdpFlowError::route(route_failed), K::Route, "command failed (exit 1): route add 203.0.113.9/32",
       "Route(" + route_failed.debug() + ")"},
      {TunUdpFlowError::route(unreachable), K::Route, unreachable.display(), "Route(" + unreachable.debug() + ")"},
      {TunUdpFlowError::resolve(not_found), K::Resolve, "no answer", "Resolve(" + not_found.debug() + ")"},
      {TunUdpFlowError::no_ipv4_address("game.example"), K::NoIpv4Address,
       "direct UDP: no IPv4 address for `game.example`", "NoIpv4Address { name: \"game.example\" }"},
      {TunUdpFlowError::socket(unreachable), K::Socket, unreachable.display(), "Socket(" + unreachable.debug() + ")"},
      {TunUdpFlowError::rejected_peer("10.1.2.3:3074"), K::RejectedPeer,
       "game direct fallback rejected non-public game peer 10.1.2.3:3074",
       "RejectedPeer { peer: \"10.1.2.3:3074\" }"},
      {TunUdpFlowError::no_upstream("zz"), K::NoUpstream, "native UDP: no upstream `zz` in config",
       "NoUpstream { upstream: \"zz\" }"},
      {TunUdpFlowError::server_resolve(not_found), K::ServerResolve, "no answer",
       "ServerResolve(" + not_found.debug() + ")"},
      {TunUdpFlowError::server_no_ipv4(), K::ServerNoIpv4, "native UDP: upstream has no IPv4 address", "ServerNoIpv4"},
      {TunUdpFlowError::no_pool("zz"), K::NoPool, "native UDP: no pool for upstream `zz`",
       "NoPool { upstream: \"zz\" }"},
      {TunUdpFlowError::acquire(timed_out), K::Acquire, "upstream `a`: pool acquisition timed out after 10 s",
       "Acquire(" + timed_out.debug() + ")"},
      {TunUdpFlowError::expired(), K::Expired, "Native UDP v2 canonical session has expired", "Expired"},
      {TunUdpFlowError::uuid(veil::UuidParseError{}), K::Uuid,
       "invalid UUID: expected 32 hex chars (with or without hyphens)", "Uuid(UuidParseError(()))"},
      {TunUdpFlowError::seal(too_large), K::Seal, too_large.display(), "Seal(" + too_large.debug() + ")"},
      {TunUdpFlowError::receive(unreachable), K::Receive, "native UDP recv failed: " + unreachable.display(),
       "Receive(" + unreachable.debug() + ")"},
  };
  for (const auto& c : cases) {
    // The display text labels the row in a failure message. Two rows can share that label, so the
    // reported kind or debug text is needed to find the right one.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// payload() is asked for one type at a time and gives null when the stored cause has another type.
// The ASSERT_NE before each dereference stops the test there instead of reading through a null
// pointer.
TEST(TunUdpFlowError, CarriesItsCause) {
  const auto acquire = TunUdpFlowError::acquire(PoolError::connect(UpstreamError::caps_timed_out()));
  ASSERT_NE(acquire.payload<PoolError>(), nullptr);
  EXPECT_EQ(acquire.payload<PoolError>()->kind(), PoolError::Kind::Connect);
  EXPECT_EQ(acquire.payload<base::IoError>(), nullptr);

  const auto route = TunUdpFlowError::route(tun::TunError::tool_missing("ip"));
  ASSERT_NE(route.payload<tun::TunError>(), nullptr);
  EXPECT_EQ(route.payload<tun::TunError>()->kind(), tun::TunError::Kind::ToolMissing);
  EXPECT_EQ(route.payload<base::IoError>(), nullptr);

  // Route accepts two cause types, a TunError from a route command or an IoError. Both cases are
  // checked because a caller must ask for the right one: here TunError gives null, in the case
  // above IoError does.
  const auto job = TunUdpFlowError::route(base::IoError::from_os(EBADF));
  ASSERT_NE(job.payload<base::IoError>(), nullptr);
  EXPECT_EQ(job.payload<tun::TunError>(), nullptr);

  const auto peer = TunUdpFlowError::rejected_peer("10.1.2.3:3074");
  // Names are read back by field name, the same word that the debug form prints, such as peer in
  // "RejectedPeer { peer: ... }".
  EXPECT_EQ(peer.text("peer"), "10.1.2.3:3074");
  EXPECT_EQ(TunUdpFlowError::no_pool("zz").text("upstream"), "zz");
}

}  // namespace
}  // namespace velt::client
