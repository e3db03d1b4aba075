#pragma once
// What an authenticated connection runs: the multiplexed application layer.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <velt/base/bytes.hpp>

#include "peer_options.hpp"
#include "tls_acceptor.hpp"

namespace velt::peer {

class TestUpstream;

// State shared by every connection of one server.
struct ConnectionShared {
  const PeerOptions* options = nullptr;
};

// Serves one connection after its auth record was accepted; returns when the
// connection ends. `exporter` is the connection's 32-byte keying value.
asio::awaitable<void> serve_authenticated(TestUpstream& server, ConnectionShared& shared,
                                          std::unique_ptr<TlsStream> stream, base::Bytes exporter);

// Starts what the server runs beside its connections (the native UDP port).
void start_side_services(TestUpstream& server, asio::io_context& ioc, ConnectionShared& shared);

}  // namespace velt::peer
