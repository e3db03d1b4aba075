#pragma once
// The server side of the canonical session set-up on a command-0x80 stream:
// read the ClientHello, answer with ServerHello and SessionReady (or a
// rejection, as the options ask), then keep the stream open and discard
// whatever else arrives on it.

#include <asio/awaitable.hpp>

#include <velt/base/bytes.hpp>
#include <velt/veil/veil_mux.hpp>

#include "connection.hpp"

namespace velt::peer {

// Identity reference the server names in its ServerHello.
inline constexpr std::string_view kServerIdentityRef = "velt-test-upstream";
inline constexpr std::uint32_t kFirstKeyEpoch = 1;

asio::awaitable<void> serve_session_setup(TestUpstream& server, ConnectionShared& shared, veil::MuxStream stream,
                                          base::Bytes exporter);

}  // namespace velt::peer
