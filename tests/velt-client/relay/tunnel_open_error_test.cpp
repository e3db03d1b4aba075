/*
 * Checks tunnel-open errors from two sides: the exact text they print and the causes they let a
 * caller reach. The first test builds a few pool and mux errors, wraps them into single-step
 * tunnel errors, then nests those inside combined ones, so a wording change in an inner error also
 * shows up in the outer expectations. The second test walks back down the same nesting through
 * accessors instead of strings. Neither test opens a connection; the errors come straight from
 * factory functions.
 */
#include "velt/client/relay/tunnel_open_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::client {
namespace {

using K = TunnelOpenError::Kind;

// One row of the table: an error with the kind, user-facing text and structured debug text it must
// yield. Rows are aggregate-initialised, so the field order here must match the order of values in
// the table.
struct Case {
  TunnelOpenError error;
  K kind;
  std::string display;
  std::string debug;
};

TEST(TunnelOpenError, EachFailureKeepsItsText) {
  const PoolError timed_out = PoolError::acquire_timed_out("a");
  // The label goes in at this level because TunnelOpenError::dedicated takes none. The "lbl: " at
  // the front of the expected dedicated text therefore comes from the pool error.
  const PoolError dedicated_down = PoolError::dedicated_connect("lbl", UpstreamError::resolve("down-b"));
  const veil::MuxError closed = veil::MuxError::closed();
  const veil::MuxError full = veil::MuxError::too_many_streams();
  // These three are reused as causes in the combined rows. Each keeps its own label when nested,
  // so the label shows twice: wrapping on_a for upstream "a" gives "lbl: tunnel(a) failed: lbl:
  // acquire upstream: ...".
  const TunnelOpenError on_a = TunnelOpenError::acquire("lbl", timed_out);
  const TunnelOpenError on_b = TunnelOpenError::open("lbl", closed);
  const TunnelOpenError dedicated_b = TunnelOpenError::dedicated(dedicated_down);
  // The inner debug text is taken from the cause itself, so these strings pin only the wrapper's
  // layout: named fields for Acquire and Open, a bare parenthesised value for Dedicated.
  const std::string on_a_debug = "Acquire { label: \"lbl\", error: " + timed_out.debug() + " }";
  const std::string on_b_debug = "Open { label: \"lbl\", error: " + closed.debug() + " }";
  const std::string dedicated_b_debug = "Dedicated(" + dedicated_down.debug() + ")";
  // The leading bool selects the kind. For the failed factories, true gives the Dedicated
  // variants; for unconfirmed and closed_in_setup, it gives the Fallback variants. Causes are
  // listed in argument order, so fallback_and_original_failed puts the fallback's failure first,
  // and its debug text names the original tunnel "upstream".
  const std::vector<Case> cases = {
      {on_a, K::Acquire, "lbl: acquire upstream: upstream `a`: pool acquisition timed out after 10 s", on_a_debug},
      {on_b, K::Open, "lbl: dispatcher closed", on_b_debug},
      {TunnelOpenError::open_retries_exhausted("lbl", full), K::OpenRetriesExhausted,
       "lbl: " + full.display() + " after 10 attempts",
       "OpenRetriesExhausted { label: \"lbl\", error: " + full.debug() + " }"},
      {dedicated_b, K::Dedicated, "lbl: acquire dedicated upstream: down-b", dedicated_b_debug},
      {TunnelOpenError::no_pool("lbl", "zz"), K::NoPool, "lbl: no pool for upstream `zz`",
       "NoPool { label: \"lbl\", upstream: \"zz\" }"},
      {TunnelOpenError::upstream_failed(false, "lbl", "a", on_a), K::UpstreamFailed,
       "lbl: tunnel(a) failed: " + on_a.display(),
       "UpstreamFailed { label: \"lbl\", upstream: \"a\", failures: [" + on_a_debug + "] }"},
      {TunnelOpenError::upstream_and_fallback_failed(false, "lbl", "a", on_a, "b", on_b), K::UpstreamAndFallbackFailed,
       "lbl: tunnel(a) failed: " + on_a.display() + "; fallback tunnel(b) failed: lbl: dispatcher closed",
       "UpstreamAndFallbackFailed { label: \"lbl\", upstream: \"a\", fallback: \"b\", failures: [" + on_a_debug +
           ", " + on_b_debug + "] }"},
      {TunnelOpenError::fallback_and_original_failed(false, "lbl", "b", on_b, "a", on_a), K::FallbackAndOriginalFailed,
       "lbl: fallback tunnel(b) failed: lbl: dispatcher closed; original tunnel(a) failed: " + on_a.display(),
       "FallbackAndOriginalFailed { label: \"lbl\", fallback: \"b\", upstream: \"a\", failures: [" + on_b_debug +
           ", " + on_a_debug + "] }"},
      {TunnelOpenError::upstream_failed(true, "lbl", "b", dedicated_b), K::DedicatedUpstreamFailed,
       "lbl: dedicated tunnel(b) failed: lbl: acquire dedicated upstream: down-b",
       "DedicatedUpstreamFailed { label: \"lbl\", upstream: \"b\", failures: [" + dedicated_b_debug + "] }"},
      {TunnelOpenError::upstream_and_fallback_failed(true, "lbl", "a", on_a, "b", dedicated_b),
       K::DedicatedUpstreamAndFallbackFailed,
       "lbl: dedicated tunnel(a) failed: " + on_a.display() +
           "; fallback tunnel(b) failed: lbl: acquire dedicated upstream: down-b",
       "DedicatedUpstreamAndFallbackFailed { label: \"lbl\", upstream: \"a\", fallback: \"b\", failures: [" +
           on_a_debug + ", " + dedicated_b_debug + "] }"},
      {TunnelOpenError::fallback_and_original_failed(true, "lbl", "b", dedicated_b, "a", on_a),
       K::DedicatedFallbackAndOriginalFailed,
       "lbl: dedicated fallback tunnel(b) failed: lbl: acquire dedicated upstream: down-b; original tunnel(a) failed: " +
           on_a.display(),
       "DedicatedFallbackAndOriginalFailed { label: \"lbl\", fallback: \"b\", upstream: \"a\", failures: [" +
           dedicated_b_debug + ", " + on_a_debug + "] }"},
      {TunnelOpenError::unconfirmed(false, "open HTTP CONNECT stream", "a", 10), K::Unconfirmed,
       "open HTTP CONNECT stream: tunnel(a) did not confirm upstream connect within 10s",
       "Unconfirmed { label: \"open HTTP CONNECT stream\", upstream: \"a\", seconds: 10 }"},
      {TunnelOpenError::closed_in_setup(false, "open HTTP CONNECT stream", "a"), K::ClosedInSetup,
       "open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup",
       "ClosedInSetup { label: \"open HTTP CONNECT stream\", upstream: \"a\" }"},
      {TunnelOpenError::unconfirmed(true, "open HTTP CONNECT stream", "b", 10), K::FallbackUnconfirmed,
       "open HTTP CONNECT stream: fallback tunnel(b) did not confirm upstream connect within 10s",
       "FallbackUnconfirmed { label: \"open HTTP CONNECT stream\", upstream: \"b\", seconds: 10 }"},
      {TunnelOpenError::closed_in_setup(true, "open HTTP CONNECT stream", "b"), K::FallbackClosedInSetup,
       "open HTTP CONNECT stream: fallback tunnel(b) closed during HTTP CONNECT setup",
       "FallbackClosedInSetup { label: \"open HTTP CONNECT stream\", upstream: \"b\" }"},
  };
  for (const auto& c : cases) {
    // A kind mismatch alone would not show which row failed, so the expected text is added to the
    // message. EXPECT rather than ASSERT lets the remaining rows run.
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TunnelOpenError, CarriesItsCauses) {
  const auto acquire = TunnelOpenError::acquire("lbl", PoolError::connect(UpstreamError::caps_timed_out()));
  // ASSERT ends the test here on null, before the next line dereferences the pointer. The same
  // guard comes before each later step down the chain.
  ASSERT_NE(acquire.pool_error(), nullptr);
  EXPECT_EQ(acquire.pool_error()->kind(), PoolError::Kind::Connect);
  ASSERT_NE(acquire.pool_error()->connect_error(), nullptr);
  EXPECT_EQ(acquire.pool_error()->connect_error()->kind(), UpstreamError::Kind::CapsTimedOut);
  // A cause of one type leaves the other accessor null, and a single-step error reports no nested
  // failures even though it has a pool cause.
  EXPECT_EQ(acquire.mux_error(), nullptr);
  EXPECT_TRUE(acquire.failures().empty());

  const auto open = TunnelOpenError::open("lbl", veil::MuxError::closed());
  ASSERT_NE(open.mux_error(), nullptr);
  EXPECT_EQ(open.mux_error()->kind(), veil::MuxError::Kind::Closed);

  const auto both = TunnelOpenError::upstream_and_fallback_failed(false, "lbl", "a", acquire, "b", open);
  // The size must be confirmed first, since indexing past the end of the list would be undefined.
  ASSERT_EQ(both.failures().size(), 2u);
  EXPECT_EQ(both.failures()[0].kind(), K::Acquire);
  EXPECT_EQ(both.failures()[1].kind(), K::Open);
  // Names are looked up by the same field keys that the debug text prints.
  EXPECT_EQ(both.text("upstream"), "a");
  EXPECT_EQ(both.text("fallback"), "b");
}

}  // namespace
}  // namespace velt::client
