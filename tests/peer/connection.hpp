#pragma once
// What an authenticated connection runs: the server's multiplexer, with the
// capability exchange, heartbeat answers and the streams the client opens.

#include <atomic>
#include <functional>
#include <map>
#include <memory>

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
// Whoever owns the stream sets `close`, and clears it when the stream goes.
struct LiveConnection {
  std::function<void()> close;
};

// State shared by every connection of one server (touched only on the
// server's own thread).
struct ConnectionShared {
  const PeerOptions* options = nullptr;
  std::unique_ptr<NativeUdpEndpoint> udp;
  std::map<std::uint64_t, std::shared_ptr<LiveConnection>> live;
  std::uint64_t next_id = 0;
  std::atomic<std::size_t> live_count{0};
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
// bound on `address:port`; returns the bound port. Throws std::system_error
// when the port is taken.
std::uint16_t start_side_services(TestUpstream& server, asio::io_context& ioc, ConnectionShared& shared,
                                  const asio::ip::address& address, std::uint16_t port);
void stop_side_services(ConnectionShared& shared);

}  // namespace velt::peer
