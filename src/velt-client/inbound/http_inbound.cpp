// The HTTP proxy side of the mixed inbound port: one request head is read and
// interpreted, then the connection is refused with a fixed status reply,
// carried directly, or carried through a tunnel stream. CONNECT through the
// tunnel waits for the upstream's first frame before it answers 200, and
// retries once on the fallback upstream when the stream closes first.

#include "http_inbound.hpp"

#include <array>
#include <utility>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "velt/base/io_error.hpp"
#include "velt/client/inbound/http_head.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/relay/tunnel_relay.hpp"
#include "velt/client/routing/fake_ip_target.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/net/target_name.hpp"
#include "velt/obs/transport_counters.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

InboundResult failed(InboundError e) { return base::err(std::move(e)); }

awaitable<std::error_code> write_reply(tcp::socket& client, std::string_view reply) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply.data(), reply.size()), use_tuple);
  (void)n;
  co_return ec;
}

// A refusal: the reply is written whole if the client still listens, and the
// connection ends quietly either way.
awaitable<InboundResult> refuse(tcp::socket& client, std::string_view reply) {
  (void)co_await write_reply(client, reply);
  co_return InboundResult{};
}

struct RequestHead {
  std::string head;
  base::Bytes leftover;
};

// Reads until the end of the head, at most 8192 bytes in all and within 5 s
// for the whole head. Nothing on any failure: the limit, the size, the end of
// the stream before the head ended, or a read error.
awaitable<std::optional<RequestHead>> read_request_head(tcp::socket& client, base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = clock.now() + kHttpHeadTimeLimit;
  std::string buffered;
  std::array<char, kHttpReadSize> chunk;
  // Every round adds at least one byte, and more than the head limit fails.
  for (;;) {
    auto raced = co_await (client.async_read_some(asio::buffer(chunk), use_tuple) ||
                           clock.async_sleep_until(deadline, use_tuple));
    if (raced.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(raced);
    if (ec || n == 0) co_return std::nullopt;
    buffered.append(chunk.data(), n);
    const HeadProgress progress = scan_head(buffered);
    switch (progress.state) {
      case HeadProgress::State::NeedMore: continue;
      case HeadProgress::State::TooLarge: co_return std::nullopt;
      case HeadProgress::State::Complete: {
        RequestHead out;
        const auto rest = std::string_view(buffered).substr(progress.head_len);
        out.leftover = base::Bytes(rest.begin(), rest.end());
        buffered.resize(progress.head_len);
        out.head = std::move(buffered);
        co_return out;
      }
    }
  }
}

// One more failure on the upstream's health record (the caller's stream on
// it closed or never confirmed).
void record_upstream_failure(const UpstreamTable& upstreams, const std::string& id) {
  if (auto it = upstreams.find(id); it != upstreams.end()) it->second->record_failure();
}

// What the first frame on a new CONNECT stream says.
enum class Confirmation { Confirmed, Closed, Silent };

Confirmation classify_first_frame(base::Received<veil::MuxEvent> first, bool long_wait,
                                  std::optional<veil::MuxEvent>& pending) {
  switch (first.status) {
    case base::ReceiveStatus::Item:
      if (!first.item || first.item->kind != veil::MuxEvent::Kind::Data) return Confirmation::Closed;
      // An empty chunk only confirms; a non-empty one is the target's first bytes.
      if (!first.item->data.empty()) pending = std::move(first.item);
      return Confirmation::Confirmed;
    case base::ReceiveStatus::Ended: return Confirmation::Closed;
    case base::ReceiveStatus::TimedOut:
      // Upstreams that do not confirm connects stay silent: the short wait
      // passing counts as success.
      return long_wait ? Confirmation::Silent : Confirmation::Confirmed;
  }
  return Confirmation::Closed;
}

bool long_wait_for(const TunnelStream& t) { return (t.caps.flags & veil::kCapsFlagConfirmsConnect) != 0; }

struct ConfirmedTunnel {
  TunnelStream tunnel;
  std::optional<veil::MuxEvent> pending;
};

// Opens a CONNECT stream and waits for the upstream to confirm it. A stream
// that closes first is reopened once on the fallback upstream.
awaitable<base::Result<ConfirmedTunnel, TunnelOpenError>> open_confirmed_connect(const InboundShared& shared,
                                                                                 const InboundTunnelOps& ops,
                                                                                 const base::Bytes& request,
                                                                                 const std::string& upstream) {
  const std::string label(kHttpConnectLabel);
  auto opened = co_await ops.open(request, label, upstream);
  if (!opened.ok()) co_return base::err(std::move(opened).error());
  const std::string used = std::move(opened->upstream);
  ConfirmedTunnel out{std::move(opened->stream), std::nullopt};

  const bool long_wait = long_wait_for(out.tunnel);
  auto first = co_await ops.first_frame(out.tunnel.stream, long_wait);
  switch (classify_first_frame(std::move(first), long_wait, out.pending)) {
    case Confirmation::Confirmed: co_return out;
    case Confirmation::Silent:
      record_upstream_failure(*shared.upstream_table, used);
      co_return base::err(TunnelOpenError::unconfirmed(false, label, used, kHttpConfirmWaitSecs));
    case Confirmation::Closed: break;
  }

  record_upstream_failure(*shared.upstream_table, used);
  const auto& fallback = shared.config->fallback_upstream;
  if (!fallback || *fallback == used || !shared.upstream_table->contains(*fallback)) {
    co_return base::err(TunnelOpenError::closed_in_setup(false, label, used));
  }
  route_log(fmt::format("warn: {}: tunnel({}) closed during HTTP CONNECT setup; retrying fallback tunnel({})", label,
                        used, *fallback));
  auto retried = co_await ops.open_on(*fallback, request, label);
  if (!retried.ok()) co_return base::err(std::move(retried).error());
  ConfirmedTunnel second{std::move(*retried), std::nullopt};
  const bool second_long = long_wait_for(second.tunnel);
  auto second_first = co_await ops.first_frame(second.tunnel.stream, second_long);
  switch (classify_first_frame(std::move(second_first), second_long, second.pending)) {
    case Confirmation::Confirmed: co_return second;
    case Confirmation::Silent:
      co_return base::err(TunnelOpenError::unconfirmed(true, label, *fallback, kHttpConfirmWaitSecs));
    case Confirmation::Closed: break;
  }
  co_return base::err(TunnelOpenError::closed_in_setup(true, label, *fallback));
}

awaitable<InboundResult> carry_direct(tcp::socket client, const HttpRequest& req, const net::TargetAddr& target,
                                      base::Clock& clock, obs::TransportCounters& counters) {
  if (req.is_connect) {
    if (auto ec = co_await write_reply(client, kHttp200)) co_return failed(InboundError::client(base::IoError::from_error_code(ec)));
  }
  auto done = co_await connect_direct(std::move(client), req.forwarded, target, req.host.port, clock, counters);
  if (!done.ok()) co_return failed(InboundError::carry(std::move(done).error()));
  co_return InboundResult{};
}

awaitable<InboundResult> carry_tunnel(tcp::socket client, const InboundShared& shared, const InboundTunnelOps& ops,
                                      const HttpRequest& req, const net::TargetAddr& target,
                                      const std::string& upstream) {
  veil::TwxpRequest open{veil::kTwxpCmdTcpConnect, target, req.host.port, 0, {}};
  open = veil::TwxpRequest::with_initial_data(std::move(open), req.forwarded);
  auto encoded = veil::encode_twxp_request(open);
  if (!encoded.ok()) co_return failed(InboundError::codec(encoded.error()));

  TunnelStream tunnel;
  std::optional<veil::MuxEvent> pending;
  if (req.is_connect) {
    auto confirmed = co_await open_confirmed_connect(shared, ops, *encoded, upstream);
    if (!confirmed.ok()) co_return failed(InboundError::open(std::move(confirmed).error()));
    tunnel = std::move(confirmed->tunnel);
    pending = std::move(confirmed->pending);
  } else {
    auto opened = co_await ops.open(std::move(*encoded), std::string(kHttpPlainLabel), upstream);
    if (!opened.ok()) co_return failed(InboundError::open(std::move(opened).error()));
    tunnel = std::move(opened->stream);
  }

  if (!req.forwarded.empty()) shared.counters->add(obs::Counter::data_bytes_sent, req.forwarded.size());
  if (req.is_connect) {
    if (auto ec = co_await write_reply(client, kHttp200)) co_return failed(InboundError::client(base::IoError::from_error_code(ec)));
  }
  // A connection made for this stream alone lives until the relay ends.
  auto dedicated = std::move(tunnel.dedicated);
  auto relayed = co_await relay_bidirectional(std::move(client), std::move(tunnel.stream), std::move(pending), nullptr,
                                              *shared.counters);
  if (!relayed.ok()) co_return failed(InboundError::carry(std::move(relayed).error()));
  co_return InboundResult{};
}

}  // namespace

awaitable<InboundResult> serve_http_proxy_conn(tcp::socket client, const InboundShared& shared,
                                               OwnerName owner_process, const HttpInboundEnv& env) {
  base::Clock& clock = env.clock;
  auto head = co_await read_request_head(client, clock);
  if (!head) co_return co_await refuse(client, kHttp408);

  auto req = parse_http_request(head->head, head->leftover);
  if (!req) co_return co_await refuse(client, kHttp400);

  // A name with a control character never reaches the rules, a resolver, a
  // log line or the wire.
  auto screened = net::screen_target_name(req->host.target);
  if (!screened) co_return co_await refuse(client, kHttp400);
  auto target = restore_fake_ip_target(*screened, *shared.fake_ips);
  if (!target || target->kind == net::TargetAddr::Kind::Ipv6) co_return co_await refuse(client, kHttp502);

  const RouteTarget route = decide_route(owner_process, *target, req->host.port, *shared.rule_set, *shared.config,
                                         *shared.upstream_table, false);
  switch (route.kind) {
    case RouteTarget::Kind::Block: co_return co_await refuse(client, kHttp403);
    case RouteTarget::Kind::Direct:
      co_return co_await carry_direct(std::move(client), *req, *target, clock, *shared.counters);
    case RouteTarget::Kind::Tunnel:
      co_return co_await carry_tunnel(std::move(client), shared, env.tunnel, *req, *target, route.upstream);
  }
  co_return InboundResult{};
}

awaitable<InboundResult> handle_http_proxy_conn(tcp::socket client, const InboundShared& shared,
                                                OwnerName owner_process, base::Clock& clock) {
  HttpInboundEnv env{clock, upstream_tunnel_ops(shared)};
  co_return co_await serve_http_proxy_conn(std::move(client), shared, std::move(owner_process), env);
}

}  // namespace velt::client
