#pragma once
// TunnelOpenError: why no tunnel stream could be opened for a connection.
// One upstream's pool gave no connection, its multiplexer refused the
// stream (at once, or on every retry), or, around those, the upstream had
// no pool, it failed with no fallback to try, or it and the fallback both
// failed. The HTTP CONNECT confirmation adds a stream that closed or stayed
// silent before the upstream confirmed the connect. Its display is the text
// the program prints for that failure.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velt/base/error_family.hpp"
#include "velt/client/upstream/pool_error.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::client {

class TunnelOpenError;

// The failures of the upstreams tried, in the order they were tried.
struct TunnelOpenFailures {
  std::vector<TunnelOpenError> errors;

  // `[Acquire { label: "x", error: ... }, ...]`
  std::string debug() const;
};

enum class TunnelOpenErrorKind : std::uint8_t {
  Acquire,               // the pool gave no connection
  Open,                  // the multiplexer refused the stream
  OpenRetriesExhausted,  // the multiplexer refused the stream on every attempt
  Dedicated,             // the dedicated connection, or its one stream, could not be made
  NoPool,                // the chosen upstream has no pool
  UpstreamFailed,        // the chosen upstream failed; no fallback to try
  UpstreamAndFallbackFailed,
  FallbackAndOriginalFailed,  // the breaker sent the stream to the fallback; both failed
  DedicatedUpstreamFailed,    // the three above, for a dedicated stream
  DedicatedUpstreamAndFallbackFailed,
  DedicatedFallbackAndOriginalFailed,
  Unconfirmed,          // the stream stayed silent past the wait for the connect's confirmation
  ClosedInSetup,        // the stream closed before the connect's confirmation
  FallbackUnconfirmed,  // the two above, on the fallback
  FallbackClosedInSetup,
};

class TunnelOpenError : public base::ErrorFamily<TunnelOpenError, TunnelOpenErrorKind, PoolError, veil::MuxError,
                                                 TunnelOpenFailures> {
 public:
  static TunnelOpenError acquire(std::string label, PoolError e) {
    return {Kind::Acquire, base::ErrorTexts{std::move(label)}, std::move(e)};
  }
  static TunnelOpenError open(std::string label, veil::MuxError e) {
    return {Kind::Open, base::ErrorTexts{std::move(label)}, std::move(e)};
  }
  static TunnelOpenError open_retries_exhausted(std::string label, veil::MuxError e) {
    return {Kind::OpenRetriesExhausted, base::ErrorTexts{std::move(label)}, std::move(e)};
  }
  static TunnelOpenError dedicated(PoolError e) { return {Kind::Dedicated, std::move(e)}; }
  static TunnelOpenError no_pool(std::string label, std::string upstream) {
    return {Kind::NoPool, base::ErrorTexts{std::move(label), std::move(upstream)}};
  }
  static TunnelOpenError upstream_failed(bool dedicated, std::string label, std::string upstream,
                                         TunnelOpenError e) {
    return {dedicated ? Kind::DedicatedUpstreamFailed : Kind::UpstreamFailed,
            base::ErrorTexts{std::move(label), std::move(upstream)}, TunnelOpenFailures{{std::move(e)}}};
  }
  static TunnelOpenError upstream_and_fallback_failed(bool dedicated, std::string label, std::string upstream,
                                                      TunnelOpenError upstream_error, std::string fallback,
                                                      TunnelOpenError fallback_error) {
    return {dedicated ? Kind::DedicatedUpstreamAndFallbackFailed : Kind::UpstreamAndFallbackFailed,
            base::ErrorTexts{std::move(label), std::move(upstream), std::move(fallback)},
            TunnelOpenFailures{{std::move(upstream_error), std::move(fallback_error)}}};
  }
  static TunnelOpenError fallback_and_original_failed(bool dedicated, std::string label, std::string fallback,
                                                      TunnelOpenError fallback_error, std::string upstream,
                                                      TunnelOpenError upstream_error) {
    return {dedicated ? Kind::DedicatedFallbackAndOriginalFailed : Kind::FallbackAndOriginalFailed,
            base::ErrorTexts{std::move(label), std::move(fallback), std::move(upstream)},
            TunnelOpenFailures{{std::move(fallback_error), std::move(upstream_error)}}};
  }
  // `seconds`: the wait for the confirmation that passed.
  static TunnelOpenError unconfirmed(bool on_fallback, std::string label, std::string upstream,
                                     std::uint64_t seconds) {
    return {on_fallback ? Kind::FallbackUnconfirmed : Kind::Unconfirmed,
            base::ErrorTexts{std::move(label), std::move(upstream)}, base::ErrorNumbers{seconds, 0, 0}};
  }
  static TunnelOpenError closed_in_setup(bool on_fallback, std::string label, std::string upstream) {
    return {on_fallback ? Kind::FallbackClosedInSetup : Kind::ClosedInSetup,
            base::ErrorTexts{std::move(label), std::move(upstream)}};
  }

  TunnelOpenError() : ErrorFamily(Kind::NoPool) {}

  // The pool's error of Acquire and Dedicated.
  const PoolError* pool_error() const { return payload<PoolError>(); }
  // The multiplexer's error of Open and OpenRetriesExhausted.
  const veil::MuxError* mux_error() const { return payload<veil::MuxError>(); }
  // The failures of the upstreams tried, for the kinds around the fallback;
  // empty for the others.
  std::span<const TunnelOpenError> failures() const;

  // "lbl: acquire upstream: ...", "lbl: tunnel(a) failed: ...", ...
  std::string display() const;
  // `Acquire { label: "lbl", error: ... }`, `NoPool { label: "lbl", upstream: "a" }`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::client
