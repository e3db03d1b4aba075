#pragma once
// Test fixture: a client and a server multiplexer joined by an in-process
// pipe, with helpers for the server's side of the upstream protocol (control
// messages, the session stream's frames).

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/duplex_pipe.hpp"
#include "velt/veil/session_frame.hpp"
#include "velt/veil/transport_frame.hpp"
#include "velt/veil/transport_frame_read.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"
#include "real_clock.hpp"

namespace velt::client::testing {

using namespace std::chrono_literals;

inline veil::MuxOptions pair_options(std::size_t max_streams = 8, base::Clock* clock = nullptr) {
  veil::MuxOptions o;
  o.max_streams = max_streams;
  o.keepalive_period = std::chrono::hours(1);
  o.clock = clock != nullptr ? clock : &velt::testing::real_clock();
  return o;
}

struct MuxPair {
  veil::MuxDispatcher client;
  veil::MuxDispatcher server;

  // Both sides time their keepalives (and the client its silence) on
  // `clock` when one is given, else on the real clock.
  static MuxPair make(const asio::any_io_executor& ex, std::size_t max_streams = 8, base::Clock* clock = nullptr) {
    auto [a, b] = base::make_duplex_pipe(ex);
    MuxPair p;
    p.client = veil::MuxDispatcher::create(std::move(a), pair_options(max_streams, clock));
    p.server = veil::MuxDispatcher::create(std::move(b), pair_options(64, clock));
    return p;
  }
};

inline base::Bytes control_bytes(const veil::TwxpControl& c) { return *veil::encode_twxp_control(c); }

// The server's next control message, decoded; nothing at the end or after `limit`.
inline asio::awaitable<std::optional<veil::TwxpControl>> next_control(veil::MuxDispatcher& d,
                                                                       std::chrono::milliseconds limit = 2000ms) {
  auto& clock = velt::testing::real_clock();
  auto r = co_await d.recv_control_until(clock, clock.now() + limit);
  if (r.status != base::ReceiveStatus::Item) co_return std::nullopt;
  auto m = veil::decode_twxp_control(*r.item);
  if (!m.ok()) co_return std::nullopt;
  co_return std::move(*m);
}

// Writes one session frame into a pipe as one transport frame. With
// `zero_session_id` the frame goes out with session id 0 whatever its type
// (which the encoder itself refuses for a SessionReady).
inline asio::awaitable<bool> write_frame(base::DuplexPipe& pipe, veil::SessionFrame frame,
                                         bool zero_session_id = false) {
  auto encoded = veil::encode_frame(std::move(frame));
  if (!encoded.ok()) co_return false;
  if (zero_session_id) std::fill(encoded->begin() + 4, encoded->begin() + 12, 0);
  auto body = veil::encode_veil_record_body(*encoded, {});
  if (!body.ok()) co_return false;
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(*body),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

inline asio::awaitable<std::optional<veil::SessionFrame>> read_frame(base::DuplexPipe& pipe) {
  auto raw = co_await veil::read_transport_frame(pipe);
  if (!raw.ok()) co_return std::nullopt;
  auto f = veil::decode_frame(*raw);
  if (!f.ok()) co_return std::nullopt;
  co_return std::move(*f);
}

}  // namespace velt::client::testing
