#pragma once
// The direct connection to the target (connect_direct), one of the two byte
// movers every TCP handler ends in (the other is the tunnel relay), and the
// error both report. Both count what they move: client-to-remote bytes as
// `data_bytes_sent`, remote-to-client bytes as `data_bytes_received`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/net/target_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// Copy buffer of a direction of a direct connection that copies (where the
// system gives no path between the two sockets), allocated when the first
// bytes arrive: reads this large move a bulk transfer with a fraction of the
// system calls that 8 KiB reads take.
inline constexpr std::size_t kDirectCopyBuffer = 65536;

// Why a direct connection or a relay ended badly: a system I/O error (shown
// with its system text) or a tunnel stream error (shown with its own text).
class EgressError {
 public:
  enum class Kind : std::uint8_t { Io, Mux };

  EgressError() = default;
  static EgressError io(base::IoError e) { return EgressError(std::move(e)); }
  static EgressError mux(veil::MuxError e) { return EgressError(std::move(e)); }

  Kind kind() const { return std::holds_alternative<base::IoError>(inner_) ? Kind::Io : Kind::Mux; }
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&inner_); }
  const veil::MuxError* mux_error() const { return std::get_if<veil::MuxError>(&inner_); }

  std::string display() const;
  // `Io(<the I/O error's debug form>)` or `Mux(<the stream error's debug form>)`.
  std::string debug() const;

 private:
  explicit EgressError(base::IoError e) : inner_(std::move(e)) {}
  explicit EgressError(veil::MuxError e) : inner_(std::move(e)) {}
  std::variant<base::IoError, veil::MuxError> inner_;
};

// The two refusals of connect_direct.
base::IoError ipv6_direct_disabled_error();  // "IPv6 direct target is disabled in VELT IPv4-only mode"
base::IoError no_ipv4_resolved_error();      // "no IPv4 addresses resolved"

// Connects to the target over IPv4 (a name through the system resolver, its
// IPv4 answers tried in order; an IPv6 target is refused), each address
// within platform::direct_connect_limit() on `clock`, writes `initial`, then
// copies both ways until both directions have ended; end of input on one side shuts down the sending side of the other.
// Counts in `counters` only what a successful copy moved (and `initial`).
// When one side
// fails (the target resets, say), both connections are reset (linger 0): the
// client sees the cut, not an orderly end. So does a client whose target
// cannot be reached in time: it may already hold a success reply.
asio::awaitable<base::Result<void, EgressError>> connect_direct(asio::ip::tcp::socket client, base::Bytes initial,
                                                                 net::TargetAddr target, std::uint16_t port,
                                                                 base::Clock& clock,
                                                                 obs::TransportCounters& counters);

}  // namespace velt::client
