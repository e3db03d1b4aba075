#pragma once
// Opening one camouflaged, authenticated transport connection to an upstream
// from a list of candidate addresses: staggered attempts race under a shared
// deadline, the first success wins and the others are cancelled.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/upstream/upstream_error.hpp"
#include "velt/client/upstream/upstream_types.hpp"
#include "velt/net/ip_text.hpp"
#include "velt/veil/derivations.hpp"
#include "velt/veil/record_layer.hpp"
#include "velt/veil/tls_fingerprint.hpp"

namespace velt::client {

// Start delay of attempt i: i times this.
inline constexpr std::chrono::milliseconds kAttemptStagger{350};
// Limit of one attempt after its start delay.
inline constexpr std::chrono::seconds kAttemptLimit{4};
// The establishment's deadline as its message names it.
inline constexpr int kGlobalConnectDeadlineSecs = 8;

// How the server's certificate chain is checked.
struct CertificateTrust {
  enum class Kind : std::uint8_t {
    SystemRoots,     // the built-in roots
    NoVerification,  // no chain check
    TrustedDer,      // exactly the one certificate in `der`
  };
  Kind kind = Kind::NoVerification;
  base::Bytes der;  // TrustedDer only

  static CertificateTrust system_roots() { return {Kind::SystemRoots, {}}; }
  static CertificateTrust no_verification() { return {Kind::NoVerification, {}}; }
  static CertificateTrust trusted_der(base::Bytes der) { return {Kind::TrustedDer, std::move(der)}; }
  bool operator==(const CertificateTrust&) const = default;
};

enum class UpstreamMode : std::uint8_t { Standard, Reality };

// One upstream's connection settings, built once per establishment and
// shared read-only by its attempts.
struct UpstreamConnectSettings {
  // `clock`: what the start delays, the attempt limit and the deadline are
  // measured on.
  explicit UpstreamConnectSettings(base::Clock& c) : clock(c) {}

  std::string server_name;  // `sni` (standard) or `masquerade_domain` (reality)
  UpstreamMode mode = UpstreamMode::Standard;
  std::array<std::uint8_t, 2> transport_options{2, 2};  // 0, 0 in reality mode
  veil::HelloProfile profile = veil::HelloProfile::GreasedHybrid;
  CertificateTrust trust;
  veil::Uuid uuid{};
  bool reality_enabled = false;
  std::array<std::uint8_t, 32> reality_public_key{};  // reality mode only
  base::Clock& clock;
};

// An established, authenticated connection, ready for the multiplexer.
struct UpstreamTransport {
  veil::ShadeTlsStream stream;
  net::SocketAddr peer;
  std::array<std::uint8_t, 2> transport_options{};
  std::array<std::uint8_t, 32> exporter{};
};

// Starts one attempt per address (attempt i after i x 350 ms, each within
// 4 s) and returns the first connection made; the other attempts are
// cancelled before it returns. Fails with the last attempt error to arrive
// when every attempt failed, or when `deadline` passes with "upstream `id`:
// connect exceeded global 8 s deadline". Writes "upstream `{}`: {} connected
// to {}" to standard error on success. `label` names the address source in
// messages ("resolved", "fresh DNS").
asio::awaitable<base::Result<UpstreamTransport, UpstreamError>>
connect_any_address(std::vector<net::SocketAddr> addrs, base::Clock::TimePoint deadline,
                    std::shared_ptr<const UpstreamConnectSettings> settings, std::string upstream_id,
                    std::string label);

// Bytes an upstream socket may hold that have not left yet (where the
// system offers that limit): what a connection's writer has beyond them
// waits in its own schedule, where a quiet stream's frame can still go ahead
// of the bulk streams' backlog, instead of behind megabytes in the socket.
// Twice a write batch keeps the socket fed between writes.
inline constexpr int kUpstreamUnsentLowWater = 131072;

// Best-effort tuning of a connected upstream socket (no delay, keep-alive,
// buffer sizes, the unsent limit); every step may fail without effect.
void tune_upstream_socket(asio::ip::tcp::socket& socket);

// One attempt: the start delay, then within 4 s the TCP connect and socket
// tuning, the camouflaged handshake, the exporter check and the masked auth
// record. Errors read "{address}: {transport error}" or "{address}: timed
// out after 4 s".
asio::awaitable<base::Result<UpstreamTransport, UpstreamError>>
run_connect_attempt(net::SocketAddr addr, std::shared_ptr<const UpstreamConnectSettings> settings, std::size_t index);

}  // namespace velt::client
