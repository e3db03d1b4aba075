#pragma once
// In-process upstreams behind the proxy handlers' tunnel seam: each fake
// upstream is a multiplexed connection over a pipe whose server side answers
// the streams it is asked to open as the test tells it.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "inbound/tunnel_ops.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/duplex_pipe.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/client/relay/tunnel_open_error.hpp"
#include "velt/routing/rule_set.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"
#include "real_clock.hpp"

namespace velt::client::tunnel_test {

using namespace std::chrono_literals;

// How a fake upstream answers a stream it is asked to open.
enum class Answer {
  Confirm,  // first frame `confirm_data` (empty: an empty frame), then echo what arrives
  Silent,   // keep the stream open and send nothing
  Reset,    // release the stream at once (RST)
  Record,   // first frame `confirm_data`, then note how the client ends the stream in `ends`
};

// One upstream: a multiplexed connection over an in-process pipe whose
// server side answers as told.
struct FakeUpstream {
  veil::Caps caps;
  Answer answer = Answer::Confirm;
  std::string confirm_data = "hello";
  std::optional<TunnelOpenError> open_error;  // the opener fails with this error
  veil::MuxDispatcher client;
  std::vector<veil::TwxpRequest> opened;
  // How many requests `opened` holds, published after each one is stored: a
  // test on another thread waits on this count before it reads `opened`.
  std::atomic<std::size_t> opened_count{0};
  std::vector<veil::MuxStream> held;
  std::atomic<int> holding{0};  // streams held by a silent answer
  // Record: "fin", "reset" or "gone" per stream, in the order they ended;
  // `ended` is published after each entry is stored.
  std::vector<std::string> ends;
  std::atomic<std::size_t> ended{0};
};

inline asio::awaitable<void> echo_stream(veil::MuxStream s, std::string first) {
  // An empty first frame only confirms the connect.
  if (first.empty()) {
    (void)co_await s.send_empty();
  } else {
    (void)co_await s.send(base::Bytes(first.begin(), first.end()));
  }
  for (;;) {
    auto item = co_await s.recv();
    if (!item || item->kind != veil::MuxEvent::Kind::Data) break;
    if (!(co_await s.send(std::move(item->data))).ok()) break;
  }
  (void)co_await s.close();
}

// Takes what the client sends until its end and notes how it came; an
// orderly end is answered in order.
inline asio::awaitable<void> record_end(std::shared_ptr<FakeUpstream> up, veil::MuxStream s) {
  (void)co_await s.send(base::Bytes(up->confirm_data.begin(), up->confirm_data.end()));
  std::string how;
  for (;;) {
    auto item = co_await s.recv();
    if (!item) {
      how = "gone";
    } else if (item->kind == veil::MuxEvent::Kind::Reset) {
      how = "reset";
    } else if (item->kind == veil::MuxEvent::Kind::Fin) {
      how = "fin";
      (void)co_await s.close();
    } else {
      continue;
    }
    break;
  }
  up->ends.push_back(how);
  up->ended.store(up->ends.size());
}

inline asio::awaitable<void> serve_fake(std::shared_ptr<FakeUpstream> up, veil::MuxDispatcher server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server.accept_stream();
    if (!s) co_return;
    auto req = veil::decode_twxp_request(s->open_payload());
    if (req.ok()) {
      up->opened.push_back(*req);
      up->opened_count.store(up->opened.size());
    }
    switch (up->answer) {
      case Answer::Confirm: asio::co_spawn(ex, echo_stream(std::move(*s), up->confirm_data), asio::detached); break;
      case Answer::Silent:
        up->held.push_back(std::move(*s));
        up->holding.fetch_add(1);
        break;
      case Answer::Reset: break;  // released here: RST
      case Answer::Record: asio::co_spawn(ex, record_end(up, std::move(*s)), asio::detached); break;
    }
  }
}

inline asio::awaitable<std::shared_ptr<FakeUpstream>> start_fake(std::uint32_t caps_flags) {
  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<FakeUpstream>();
  up->caps.flags = caps_flags;
  auto [client_end, server_end] = base::make_duplex_pipe(ex);
  up->client =
      veil::MuxDispatcher::create(ex, std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(client_end)),
                                  veil::MuxOptions{.clock = &velt::testing::real_clock()});
  auto server =
      veil::MuxDispatcher::create(ex, std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(server_end)),
                                  veil::MuxOptions{.clock = &velt::testing::real_clock()});
  asio::co_spawn(ex, serve_fake(up, std::move(server)), asio::detached);
  co_return up;
}

// What the handler asked of the tunnel, and the clock its waits for a first
// frame run on.
struct TunnelLog {
  std::vector<std::string> opens;  // "label|upstream" or "retry:label|upstream"
  std::vector<bool> long_waits;
  base::ManualClock clock;
};

constexpr auto kLongFirstFrameWait = 400ms;
constexpr auto kShortFirstFrameWait = 50ms;

// An opener failure that reads as `text`: a new connection whose address
// lookup failed with that text.
inline TunnelOpenError lookup_failure(std::string text) {
  return TunnelOpenError::dedicated(PoolError::connect(UpstreamError::resolve(std::move(text))));
}

inline asio::awaitable<base::Result<TunnelStream, TunnelOpenError>> open_fake(std::shared_ptr<FakeUpstream> up,
                                                                              base::Bytes request, std::string label) {
  if (up->open_error) co_return base::err(*up->open_error);
  auto s = co_await up->client.open_stream(std::move(request));
  if (!s.ok()) co_return base::err(TunnelOpenError::open(std::move(label), s.error()));
  co_return TunnelStream{std::move(*s), up->caps, std::nullopt};
}

inline InboundTunnelOps fake_ops(std::map<std::string, std::shared_ptr<FakeUpstream>> ups, std::shared_ptr<TunnelLog> log) {
  InboundTunnelOps ops;
  ops.open = [ups, log](base::Bytes request, std::string label,
                        std::string upstream) -> asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> {
    log->opens.push_back(label + "|" + upstream);
    auto s = co_await open_fake(ups.at(upstream), std::move(request), label);
    if (!s.ok()) co_return base::err(s.error());
    co_return OpenedTunnel{upstream, std::move(*s)};
  };
  ops.open_on = [ups, log](std::string upstream, base::Bytes request,
                           std::string label) -> asio::awaitable<base::Result<TunnelStream, TunnelOpenError>> {
    log->opens.push_back("retry:" + label + "|" + upstream);
    co_return co_await open_fake(ups.at(upstream), std::move(request), label);
  };
  ops.open_dedicated = [ups, log](base::Bytes request, std::string label,
                                  std::string upstream) -> asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> {
    log->opens.push_back("dedicated:" + label + "|" + upstream);
    auto s = co_await open_fake(ups.at(upstream), std::move(request), label);
    if (!s.ok()) co_return base::err(s.error());
    co_return OpenedTunnel{upstream, std::move(*s)};
  };
  // The waits are shortened; the production lengths belong to the opener.
  ops.first_frame = [log](veil::MuxStream& s, bool long_wait) -> asio::awaitable<base::Received<veil::MuxEvent>> {
    log->long_waits.push_back(long_wait);
    const auto wait = long_wait ? kLongFirstFrameWait : kShortFirstFrameWait;
    co_return co_await s.recv_until(log->clock, log->clock.now() + wait);
  };
  return ops;
}

// ------------------------------------------------------------ sockets and rules

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> send_text(asio::ip::tcp::socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

// Everything up to the end of the stream (or a reset).
inline asio::awaitable<std::string> read_to_end(asio::ip::tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

inline asio::awaitable<std::string> read_exactly(asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), use_tuple);
  out.resize(got);
  co_return out;
}

// "ok" or the handler's error text.
inline std::string result_text(const InboundResult& r) { return r.ok() ? std::string("ok") : r.error().display(); }

template <typename Field>
routing::RuleConfig rule(Field routing::RuleConfig::*field, const char* value, routing::ActionConfig action) {
  routing::RuleConfig r;
  (r.*field).push_back(value);
  r.action = std::move(action);
  return r;
}

}  // namespace velt::client::tunnel_test
