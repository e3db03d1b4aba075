#pragma once
// What an authenticated connection runs: the server's multiplexer, with the
// capability exchange, heartbeat answers and the streams the client opens.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <velt/base/bytes.hpp>

#include "peer_options.hpp"
#include "tls_acceptor.hpp"

namespace velt::peer {

class TestUpstream;
class NativeUdpEndpoint;

// How a live connection is closed from outside (when the server stops).
// Whoever owns the stream sets `close`, and clears it when the stream goes;
// both happen on the connection's home scheduler, and so does the call.
struct LiveConnection {
  asio::any_io_executor home;
  std::function<void()> close;
};

// State shared by every connection of one server. Connections run on several
// threads, one home scheduler each: the register of live connections is
// behind a lock, the options are read only, and the UDP port keeps its own
// state safe.
struct ConnectionShared {
  const PeerOptions* options = nullptr;
  std::unique_ptr<NativeUdpEndpoint> udp;

  // Registers a new connection under a fresh id; nothing once the server is
  // stopping (the connection then ends at once).
  std::optional<std::uint64_t> enter(std::shared_ptr<LiveConnection> live);
  void leave(std::uint64_t id);
  // From now on no connection enters; every live one is closed on its home.
  void close_all();
  // Waits until every connection has left or `deadline` passes; true when
  // none is left.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::map<std::uint64_t, std::shared_ptr<LiveConnection>> live_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

// The capabilities the server announces.
inline constexpr std::uint16_t kServerMaxStreams = 64;
inline constexpr std::uint32_t kServerMaxInflight = 262144;
// Control messages sent at once under the control-flood fault.
inline constexpr int kControlFloodCount = 64;

// Serves one connection after its auth record was accepted; returns when the
// connection ends. `exporter` is the connection's 32-byte keying value.
asio::awaitable<void> serve_authenticated(TestUpstream& server, ConnectionShared& shared,
                                          std::shared_ptr<LiveConnection> live, std::unique_ptr<TlsStream> stream,
                                          base::Bytes exporter);

// Starts what the server runs beside its connections: the native UDP port,
// bound on `address:port` and served on `ioc`; returns the bound port. Throws std::system_error
// when the port is taken.
std::uint16_t start_side_services(TestUpstream& server, asio::io_context& ioc, ConnectionShared& shared,
                                  const asio::ip::address& address, std::uint16_t port);
// Closes them; runs on the scheduler they were started on.
void stop_side_services(ConnectionShared& shared);

}  // namespace velt::peer
