#pragma once
// PoolError: why an upstream pool gave no connection: no way to make one,
// the acquisition's time ran out, or the connection (or, for a dedicated
// connection, its one stream) could not be made. Its display is the text
// the program prints for that failure.

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"
#include "velt/client/upstream/upstream_error.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::client {

enum class PoolErrorKind : std::uint8_t {
  NoConnector,           // the pool has no way to make connections
  AcquireTimedOut,       // one acquisition attempt ran out of its time
  Connect,               // the new connection failed (the connector's error)
  DedicatedNoConnector,  // as NoConnector, for a dedicated connection
  DedicatedConnect,      // as Connect, for a dedicated connection
  DedicatedOpen,         // the dedicated connection's stream could not be opened
};

class PoolError : public base::ErrorFamily<PoolError, PoolErrorKind, veil::MuxError, UpstreamError> {
 public:
  static PoolError no_connector(std::string upstream) {
    return {Kind::NoConnector, base::ErrorTexts{std::move(upstream)}};
  }
  static PoolError acquire_timed_out(std::string upstream) {
    return {Kind::AcquireTimedOut, base::ErrorTexts{std::move(upstream)}};
  }
  static PoolError connect(UpstreamError e) { return {Kind::Connect, std::move(e)}; }
  static PoolError dedicated_no_connector(std::string label, std::string upstream) {
    return {Kind::DedicatedNoConnector, base::ErrorTexts{std::move(label), std::move(upstream)}};
  }
  static PoolError dedicated_connect(std::string label, UpstreamError e) {
    return {Kind::DedicatedConnect, base::ErrorTexts{std::move(label)}, std::move(e)};
  }
  static PoolError dedicated_open(std::string label, veil::MuxError e) {
    return {Kind::DedicatedOpen, base::ErrorTexts{std::move(label)}, std::move(e)};
  }

  PoolError() : ErrorFamily(Kind::AcquireTimedOut) {}

  // The connector's error of Connect and DedicatedConnect.
  const UpstreamError* connect_error() const { return payload<UpstreamError>(); }

  // "upstream `a`: pool acquisition timed out after 10 s", ...
  std::string display() const;
  // `AcquireTimedOut { upstream: "a" }`, `Connect(Resolve("refused"))`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::client
