#pragma once
// Test fixture: a multiplexed connection over a DuplexPipe whose other end is
// driven frame by frame by the test ("raw peer").

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "velt/base/duplex_pipe.hpp"
#include "velt/veil/transport_frame_read.hpp"
#include "velt/veil/veil_mux.hpp"
#include "velt_testing.hpp"
#include "test_bytes.hpp"
#include "real_clock.hpp"

namespace velt::veil::testing {

using base::Bytes;
using namespace std::chrono_literals;

struct RawFrame {
  std::uint32_t id = 0;
  std::uint8_t flags = 0;
  Bytes payload;
  bool operator==(const RawFrame&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RawFrame& f) {
  return os << "frame{id=" << f.id << " flags=" << int(f.flags) << " len=" << f.payload.size() << "}";
}

// A list of frames (built outside the coroutine body: g++ 12 destroys
// initializer-list temporaries in coroutines twice).
template <typename... F>
std::vector<RawFrame> seq(F... f) {
  std::vector<RawFrame> v;
  (v.push_back(std::move(f)), ...);
  return v;
}

using velt::testing::hex;
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Options for tests: no keepalive unless asked for.
inline MuxOptions test_options() {
  MuxOptions o;
  o.keepalive_period = std::chrono::hours(1);
  o.clock = &velt::testing::real_clock();
  return o;
}

class RawPeer {
 public:
  explicit RawPeer(base::DuplexPipe end) : end_(std::move(end)) {}

  asio::awaitable<void> send_raw(Bytes wire) {
    co_await asio::async_write(end_, asio::buffer(wire), asio::use_awaitable);
  }
  asio::awaitable<void> send(std::uint32_t id, std::uint8_t flags, Bytes payload = {}) {
    Bytes wire;
    if (!append_mux_transport_frame(wire, id, flags, payload).ok()) throw std::runtime_error("oversize");
    co_await send_raw(std::move(wire));
  }
  // The next frame the client wrote; nothing at the end of the stream.
  // Keepalives are skipped unless `keepalives` is set.
  asio::awaitable<std::optional<RawFrame>> read(bool keepalives = false) {
    for (;;) {
      auto body = co_await read_transport_frame(end_);
      if (!body.ok()) co_return std::nullopt;
      base::ByteReader r(*body);
      RawFrame f;
      f.id = r.read_u32_be().value_or(0xdead);
      f.flags = r.read_u8().value_or(0);
      r.read_u32_be();
      auto rest = r.rest();
      f.payload.assign(rest.begin(), rest.end());
      if (!keepalives && f.id == 0 && f.flags == kMuxFlagData && f.payload.empty()) continue;
      co_return f;
    }
  }
  // Reads the next frame and checks it.
  asio::awaitable<void> expect(std::uint32_t id, std::uint8_t flags, Bytes payload = {}) {
    std::optional<RawFrame> got = co_await read();
    RawFrame want;
    want.id = id;
    want.flags = flags;
    want.payload = std::move(payload);
    EXPECT_TRUE(got.has_value()) << "expected " << want << ", got the end of the stream";
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
  // Reads frames until the client's end closes; returns them.
  asio::awaitable<std::vector<RawFrame>> read_to_end() {
    std::vector<RawFrame> out;
    while (auto f = co_await read()) out.push_back(std::move(*f));
    co_return out;
  }
  void close() { end_.close(); }
  base::DuplexPipe& end() { return end_; }

 private:
  base::DuplexPipe end_;
};

struct MuxPair {
  MuxDispatcher mux;
  RawPeer peer;
};

inline asio::awaitable<MuxPair> make_mux_pair(MuxOptions options = test_options()) {
  auto ex = co_await asio::this_coro::executor;
  auto [client_end, peer_end] = base::make_duplex_pipe(ex);
  auto mux = MuxDispatcher::create(ex, std::make_unique<AsioMuxTransport<base::DuplexPipe>>(std::move(client_end)),
                                   options);
  co_return MuxPair{std::move(mux), RawPeer(std::move(peer_end))};
}

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<MuxStream> open_ok(MuxDispatcher& mux, Bytes req = text("req")) {
  auto r = co_await mux.open_stream(std::move(req));
  if (!r.ok()) throw std::runtime_error("open_stream failed: " + r.error().display());
  co_return std::move(*r);
}

}  // namespace velt::veil::testing

