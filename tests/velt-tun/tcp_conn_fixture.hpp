#pragma once
// Test-only: one adapter-side TCP connection driven through its channels
// with crafted segments and a manual clock; every packet it builds is read
// back from its lane. The application side is the test.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "velt/base/clock.hpp"
#include "velt/tun/tcp_endpoint.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt_testing.hpp"

namespace velt::tun::testing {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kApp = 0x0A070002;     // 10.7.0.2
inline constexpr std::uint32_t kRemote = 0xC6336401;  // 198.51.100.1
inline constexpr std::uint32_t kIsn = 1000;
inline constexpr std::uint32_t kAppIsn = 5000;

struct Out {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  Bytes options;
};

inline Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// One connection under test: the application side is the test.
class Conn {
 public:
  // `ws`: the shift the application offered (ours is it, at most 8);
  // `syn_window`: the window of its SYN.
  Conn(asio::any_io_executor ex, std::uint16_t mss, std::uint8_t ws, std::size_t limit = kChunkChannelLimit,
       std::uint16_t syn_window = 0xFFFF, TcpTimings t = {}) {
    auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
    returned_ = std::move(rrx);
    auto [stx, srx] = TcpSegmentQueue::create(kSegmentChannelCapacity);
    segments_ = std::move(stx);
    auto parts = ChannelStreamParts::create(ex, limit);
    stream = std::move(parts.stream);
    TcpConnectionParams p;
    p.isn = kIsn;
    p.rcv_nxt = kAppIsn + 1;
    p.app_address = kApp;
    p.app_port = 40000;
    p.remote_address = kRemote;
    p.remote_port = 80;
    p.mss = mss;
    p.ws = agreed_window_scale(ws == 0 ? std::nullopt : std::optional<std::uint8_t>(ws));
    p.peer_ws = peer_window_scale(ws == 0 ? std::nullopt : std::optional<std::uint8_t>(ws));
    p.syn_window = syn_window;
    asio::co_spawn(asio::make_strand(ex),
                   run_tun_tcp_connection(std::move(rtx), std::move(srx), std::move(parts.reset),
                                          std::move(parts.from_flow), std::move(parts.to_flow), p, clock, t, counters),
                   [done = done_](std::exception_ptr) { done->store(true); });
  }

  asio::awaitable<Out> next() {
    auto [ec, pkt] = co_await returned_.async_receive(as_tuple(asio::use_awaitable));
    if (ec || !pkt) throw std::runtime_error("lane ended");
    co_return parse(*pkt);
  }

  static Out parse(const TunPacket& pkt) {
    const Bytes b = pkt.flattened();
    Bytes seg(b.begin() + 20, b.end());
    auto h = parse_tcp_header(seg);
    if (!h) throw std::runtime_error("bad segment");
    Out o;
    o.seq = h->seq;
    o.ack = h->ack;
    o.flags = h->flags;
    o.window = h->window;
    o.options.assign(seg.begin() + 20, seg.begin() + static_cast<std::ptrdiff_t>(h->header_length));
    o.payload.assign(seg.begin() + static_cast<std::ptrdiff_t>(h->header_length), seg.end());
    return o;
  }

  void send(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, Bytes payload = {}, std::uint16_t window = 0xFFFF) {
    TcpSegmentIn s;
    s.payload = std::move(payload);
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = window;
    ASSERT_TRUE(segments_.try_send(std::move(s)));
  }

  // SYN|ACK, then the completing ACK (after `rtt` on the clock: the first
  // round trip the endpoint measures).
  asio::awaitable<Out> establish(base::Clock::Duration rtt = {}) {
    Out synack = co_await next();
    if (rtt > base::Clock::Duration::zero()) clock.advance(rtt);
    send(app_seq, kIsn + 1, kTcpAck);
    co_return synack;
  }

  // An ACK of nothing new that sets the window field to `window` (in the
  // application's scale), taken before this returns.
  asio::awaitable<void> offer_window(std::uint16_t window, std::uint32_t ack = kIsn + 1) {
    send(app_seq, ack, kTcpAck, {}, window);
    co_await expect_quiet();
  }

  // The next packet, or nothing when none comes within `limit`: a packet
  // that is due comes as soon as the endpoint runs, so the limit only ends
  // the wait for one that never comes.
  asio::awaitable<std::optional<Out>> next_within(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::function<bool()> queued = [this] { return returned_.len() > 0; };
    if (!co_await velt::testing::yield_until(queued, limit)) co_return std::nullopt;
    co_return co_await next();
  }

  // Everything the endpoint sent before this point has been read once the
  // reply to a probe (one old byte, ACK clear) comes next: a pure ACK.
  asio::awaitable<void> expect_quiet() {
    send(app_seq - 1, 0, 0, Bytes{0});
    Out o = co_await next();
    EXPECT_EQ(o.flags, kTcpAck) << "expected only the probe's ACK, got flags " << int(o.flags) << " seq " << o.seq;
    EXPECT_EQ(o.ack, app_seq);
    EXPECT_TRUE(o.payload.empty());
  }

  // Every packet the endpoint sent before this point, up to the reply to a
  // probe as in expect_quiet (not included).
  asio::awaitable<std::vector<Out>> drain() {
    send(app_seq - 1, 0, 0, Bytes{0});
    std::vector<Out> got;
    for (int i = 0; i < 100000; ++i) {
      Out o = co_await next();
      if (o.flags == kTcpAck && o.payload.empty() && o.ack == app_seq && probe_reply_seq(o)) co_return got;
      got.push_back(std::move(o));
    }
    ADD_FAILURE() << "no reply to the probe";
    co_return got;
  }

  // The next `n` packets, and then nothing more before the reply to a
  // probe. (A drain alone may come before the outbound half has sent what
  // it is about to; reading the expected packets first leaves no such
  // race: the half sends them in one run and then waits.)
  asio::awaitable<std::vector<Out>> take(std::size_t n) {
    std::vector<Out> got;
    for (std::size_t i = 0; i < n; ++i) got.push_back(co_await next());
    const auto more = co_await drain();
    EXPECT_TRUE(more.empty()) << more.size() << " packets more than " << n << ", the first at seq " << more[0].seq;
    co_return got;
  }

  // Waits, moving the clock by `step` whenever nothing is left to run,
  // until the task has ended by itself (the segment channel stays open).
  asio::awaitable<bool> ended_by_itself(base::Clock::Duration step = 200ms) {
    std::function<bool()> ended = [this] { return finished(); };
    for (int i = 0; i < 20; ++i) {
      if (co_await velt::testing::yield_until(ended, std::chrono::milliseconds(500))) co_return true;
      clock.advance(step);
    }
    co_return finished();
  }

  // The sequence number the endpoint's next pure ACK carries (its snd_nxt):
  // set by the test when it matters to tell a probe's reply apart.
  std::optional<std::uint32_t> expect_reply_seq;

  // The packets left in the lane once the task has ended (its end
  // closes the queue).
  asio::awaitable<std::vector<Out>> rest() {
    std::vector<Out> got;
    for (int i = 0; i < 100000; ++i) {
      auto [ec, pkt] = co_await returned_.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !pkt) break;
      got.push_back(parse(*pkt));
    }
    co_return got;
  }

  bool task_ended() const { return segments_.is_closed(); }
  bool finished() const { return done_->load(); }
  void drop_segments() { segments_.reset(); }

  // Lets the connection go and waits (moving the clock past the linger)
  // until its task has ended: the clock must outlive it.
  asio::awaitable<void> close_and_wait() {
    drop_segments();
    std::function<bool()> ended = [this] { return finished(); };
    for (int i = 0; i < 50; ++i) {
      if (co_await velt::testing::yield_until(ended, std::chrono::milliseconds(2000))) break;
      clock.advance(200ms);
    }
    EXPECT_TRUE(finished());
  }

  base::ManualClock clock;
  std::shared_ptr<TcpCounters> counters = std::make_shared<TcpCounters>();
  ChannelStream stream;
  std::uint32_t app_seq = kAppIsn + 1;  // next sequence number the application sends

 private:
  bool probe_reply_seq(const Out& o) const { return !expect_reply_seq || o.seq == *expect_reply_seq; }

  PacketReceiver returned_;
  TcpSegmentQueue::Sender segments_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

inline asio::awaitable<Bytes> read_n(ChannelStream& s, std::size_t n) {
  Bytes b(n);
  co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
  co_return b;
}

// One thread: the test's own steps (a move of the manual clock, then the
// wait for what it set off) and the endpoint's timer task then run in the
// order they were posted, so a timer armed in answer to a segment is armed
// before the clock moves past it.
inline bool run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  return velt::testing::run_async_test(1, 20s, [body]() -> asio::awaitable<void> {
    co_await body(co_await asio::this_coro::executor);
  });
}

}  // namespace velt::tun::testing
