#pragma once
// The gate in front of the mixed inbound port: refuses connections while the
// client is switched inactive or while the source /24 is backed off, tells
// SOCKS5 from HTTP by the first byte (left in the socket), hands the
// connection to its handler and reports how it ended.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/report_every.hpp"
#include "velt/client/inbound/backoff.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/client/routing/owner_process.hpp"

namespace velt::client {

// Counts connections the gate drops without a reply (backed off, switched
// inactive, silent or unclassified) and gives a line about them at most once
// per 10 s, with how many there were since the last line.
class GateDropReport {
 public:
  static constexpr auto kInterval = std::chrono::seconds(10);

  // Counts one drop; returns the line to print when one is due.
  std::optional<std::string> record(base::Clock::TimePoint now);

 private:
  base::ReportEvery every_{kInterval};
};

// Everything a connection task of the mixed port holds, shared by all of them.
struct MixedInboundState {
  InboundShared shared;
  std::shared_ptr<InboundBackoffTable> backoff;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<OwnerProcessResolver> owners;
  asio::any_io_executor owner_lookups;  // the threads of owner lookups
  base::Clock& clock;                   // backoff and drop-report times
  // The gate's drops, reported for the whole mixed port.
  std::shared_ptr<GateDropReport> drops = std::make_shared<GateDropReport>();
};

inline constexpr auto kFirstByteWait = std::chrono::seconds(2);

enum class FirstByte : std::uint8_t { Socks5, Http, Unclassified };
FirstByte classify_first_byte(std::uint8_t byte);

// Connection-end texts that only verbose mode prints: the peer aborted or
// reset the connection, or the tunnel's connection went away under it.
bool quiet_conn_end_text(std::string_view text);
// Writes "client conn ended: {}" unless the text is quiet (and verbose mode off).
void report_conn_end(std::string_view text);

// One task per accepted connection; ends with the connection.
asio::awaitable<void> serve_mixed_inbound_conn(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const MixedInboundState> state);

}  // namespace velt::client
