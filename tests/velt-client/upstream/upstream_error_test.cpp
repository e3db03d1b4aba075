/*
 * Checks the error value that upstream connection code reports, through its kind, its display text
 * for people and its debug text for diagnosis. One test builds errors through the factory
 * functions, puts each beside its expected kind and texts in a table, and compares them in a loop.
 * The other follows a transport error into a failed attempt and reads it back out. The tests share
 * no state and can run in any order.
 */
#include "velt/client/upstream/upstream_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::client {
namespace {

using K = UpstreamError::Kind;

// Rows are filled by position, and both texts are strings, so swapping display and debug would
// still compile and only show up as failed comparisons.
struct Case {
  UpstreamError error;
  K kind;
  std::string display;
  std::string debug;
};

TEST(UpstreamError, EachFailureKeepsItsText) {
  // An I/O error makes attempt_failed report Connect, while the TLS error below makes the same
  // factory report Handshake.
  const veil::VeilError refused = veil::VeilError::io(base::IoError::with_message(base::IoErrorKind::Other, "refused"));
  const veil::VeilError tls = veil::VeilError::tls("certificate verification failed: bad name");
  // These bytes must fail to decode, because the error is taken out without a check.
  const veil::TwxpError twxp = veil::decode_twxp_control(base::Bytes{0xEE, 0x01}).error();
  // The 4 s and 8 s figures are not arguments of the factories, so these rows pin them as part of
  // the wording. Where an error wraps another, the expected text is built from the inner error's
  // own output, so rewording that one does not break the row.
  const std::vector<Case> cases = {
      {UpstreamError::resolve("DNS lookup failed"), K::Resolve, "DNS lookup failed", "Resolve(\"DNS lookup failed\")"},
      {UpstreamError::settings("reality_public_key hex decode: Odd number of digits"), K::Settings,
       "reality_public_key hex decode: Odd number of digits",
       "Settings(\"reality_public_key hex decode: Odd number of digits\")"},
      {UpstreamError::attempt_cancelled("127.0.0.1:443"), K::AttemptCancelled, "127.0.0.1:443: connect attempt cancelled",
       "AttemptCancelled { address: \"127.0.0.1:443\" }"},
      {UpstreamError::attempt_timed_out("[::1]:443"), K::AttemptTimedOut, "[::1]:443: timed out after 4 s",
       "AttemptTimedOut { address: \"[::1]:443\" }"},
      {UpstreamError::attempt_failed("127.0.0.1:443", refused), K::Connect, "127.0.0.1:443: " + refused.display(),
       "Connect { address: \"127.0.0.1:443\", error: " + refused.debug() + " }"},
      {UpstreamError::attempt_failed("127.0.0.1:443", tls), K::Handshake, "127.0.0.1:443: " + tls.display(),
       "Handshake { address: \"127.0.0.1:443\", error: " + tls.debug() + " }"},
      {UpstreamError::no_addresses("edge", "fresh DNS"), K::NoAddresses,
       "upstream `edge`: fresh DNS produced no new addresses",
       "NoAddresses { upstream: \"edge\", label: \"fresh DNS\" }"},
      {UpstreamError::connect_deadline("edge"), K::ConnectDeadline,
       "upstream `edge`: connect exceeded global 8 s deadline", "ConnectDeadline { upstream: \"edge\" }"},
      {UpstreamError::connect_task_failed("edge", "boom"), K::ConnectTaskFailed,
       "upstream `edge`: connect task failed: boom", "ConnectTaskFailed { upstream: \"edge\", failure: \"boom\" }"},
      {UpstreamError::addresses_failed("edge", "resolved"), K::AddressesFailed,
       "upstream `edge`: resolved addresses failed", "AddressesFailed { upstream: \"edge\", label: \"resolved\" }"},
      {UpstreamError::caps_timed_out(), K::CapsTimedOut, "timed out waiting for CAPS", "CapsTimedOut"},
      {UpstreamError::caps_closed(), K::CapsClosed, "connection closed before CAPS", "CapsClosed"},
      {UpstreamError::caps_undecodable(twxp), K::CapsUndecodable, twxp.display(),
       "CapsUndecodable(" + twxp.debug() + ")"},
      {UpstreamError::caps_unexpected("UdpAssocReady { assoc_id: 42 }"), K::CapsUnexpected,
       "expected CAPS, got UdpAssocReady { assoc_id: 42 }",
       "CapsUnexpected { message: \"UdpAssocReady { assoc_id: 42 }\" }"},
      {UpstreamError::caps_violates_v0(1), K::CapsViolatesV0, "server CAPS violates v0 (version=1)",
       "CapsViolatesV0 { version: 1 }"},
      {UpstreamError::caps_encode(twxp), K::CapsEncode, twxp.display(), "CapsEncode(" + twxp.debug() + ")"},
      {UpstreamError::caps_send(veil::MuxError::closed()), K::CapsSend, veil::MuxError::closed().display(),
       "CapsSend(" + veil::MuxError::closed().debug() + ")"},
      {UpstreamError::session("canonical session setup failed: x"), K::Session, "canonical session setup failed: x",
       "Session(\"canonical session setup failed: x\")"},
  };
  for (const auto& c : cases) {
    // The display text names the row, since a kind mismatch alone would not tell which one failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(UpstreamError, AttemptFailureKeepsTheTransportError) {
  // The timeout is a temporary that ends with this statement, so the later reads rely on the error
  // holding its own.
  const auto e = UpstreamError::attempt_failed("127.0.0.9:8443", veil::VeilError::timeout());
  EXPECT_EQ(e.kind(), K::Handshake);
  // The lookup key is the field name that the debug form prints.
  EXPECT_EQ(e.text("address"), "127.0.0.9:8443");
  // Stops the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(e.transport_error(), nullptr);
  EXPECT_EQ(e.transport_error()->kind(), veil::VeilError::Kind::Timeout);
  EXPECT_EQ(UpstreamError::caps_closed().transport_error(), nullptr);
}

}  // namespace
}  // namespace velt::client
