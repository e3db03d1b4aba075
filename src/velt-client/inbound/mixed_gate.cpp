#include "velt/client/inbound/mixed_gate.hpp"

#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/debug_form.hpp"
#include "velt/base/output.hpp"
#include "velt/base/socket_now.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/net/target_name.hpp"

namespace velt::client {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Peeked {
  enum class Kind : std::uint8_t { Byte, EndOfStream, Failed };
  Kind kind = Kind::Failed;
  std::uint8_t byte = 0;
};

// One byte left in the socket, or why there is none within the wait. A peek
// consumes nothing, so a wait that runs out loses no data.
asio::awaitable<Peeked> peek_first_byte(tcp::socket& socket, base::Clock& clock) {
  std::array<std::uint8_t, 1> byte{};
  std::pair<std::error_code, std::size_t> peeked;
  // Most clients have sent their first bytes by the time they are accepted:
  // then neither a wait nor its deadline is needed.
  if (auto now = base::read_now(socket, base::MutableByteSpan(byte), base::ReadNow::Peek)) {
    peeked = *now;
  } else {
    base::socket_waited();
    auto peek = [](tcp::socket& socket, std::array<std::uint8_t, 1>& byte)
        -> asio::awaitable<std::pair<std::error_code, std::size_t>> {
      auto [ec, n] = co_await socket.async_receive(asio::buffer(byte), tcp::socket::message_peek, use_tuple);
      co_return std::pair<std::error_code, std::size_t>(ec, n);
    };
    auto waited = co_await base::with_deadline(clock, clock.now() + kFirstByteWait, peek(socket, byte));
    if (!waited) co_return Peeked{};  // silent for the whole wait
    peeked = *waited;
  }
  const auto [ec, n] = peeked;
  if (ec == asio::error::eof || ec == asio::error::shut_down || (!ec && n == 0)) {
    co_return Peeked{Peeked::Kind::EndOfStream};
  }
  if (ec) co_return Peeked{};
  co_return Peeked{Peeked::Kind::Byte, byte[0]};
}

// The name of the process that owns the client's end of the connection,
// found by both ends of it: the client's socket is connected to our end.
// The lookup may read system tables, so it runs off the I/O threads.
asio::awaitable<std::optional<std::string>> owner_name(const MixedInboundState& state, const tcp::socket& socket,
                                                       const tcp::endpoint& peer) {
  std::shared_ptr<OwnerProcessResolver> owners = state.owners;
  if (!owners) co_return std::nullopt;
  std::optional<SocketAddress> ours;
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (!ec) ours = SocketAddress(local.address(), local.port());
  auto info = co_await lookup_owner_off_io(state.owner_lookups, std::move(owners),
                                           SocketAddress(peer.address(), peer.port()), ours);
  if (!info || info->name.empty()) co_return std::nullopt;
  co_return std::move(info->name);
}

// One more drop for the gate's report.
void report_drop(const MixedInboundState& state) {
  if (auto line = state.drops->record(state.clock.now())) base::err_line(*line);
}

}  // namespace

std::optional<std::string> GateDropReport::record(base::Clock::TimePoint now) {
  const auto due = every_.record(now);
  if (!due) return std::nullopt;
  const std::uint64_t count = *due;
  return fmt::format("warn: mixed inbound dropped {} connection{} without a reply (backed off, inactive, silent or "
                     "unrecognised)",
                     count, count == 1 ? "" : "s");
}

FirstByte classify_first_byte(std::uint8_t byte) {
  if (byte == 0x05) return FirstByte::Socks5;
  if (byte >= 'A' && byte <= 'Z') return FirstByte::Http;
  return FirstByte::Unclassified;
}

bool quiet_conn_end_text(std::string_view text) {
  // The aborted and reset connections under the Windows numbers the product
  // reports, and the same two conditions under this system's numbers.
  static const std::array<std::string, 5> quiet{
      "os error 10053", "os error 10054", "dispatcher closed",
      fmt::format("(os error {})", ECONNABORTED), fmt::format("(os error {})", ECONNRESET)};
  for (const auto& q : quiet) {
    if (text.find(q) != std::string_view::npos) return true;
  }
  return false;
}

void report_conn_end(std::string_view text) {
  if (quiet_conn_end_text(text) && !verbose_routes_enabled()) return;
  // A text that carries a control character (from whatever a peer sent) is
  // shown escaped, so it stays one line.
  if (net::has_control_character(text)) {
    base::err_fmt("client conn ended: {}", base::quoted(text));
    return;
  }
  base::err_fmt("client conn ended: {}", text);
}

asio::awaitable<void> serve_mixed_inbound_conn(tcp::socket socket, tcp::endpoint peer,
                                               std::shared_ptr<const MixedInboundState> state) {
  const auto key = source_key(peer.address());
  if (key && state->backoff->check(*key, state->clock.now()) == InboundBackoffTable::Verdict::Refuse) {
    report_drop(*state);
    co_return;
  }
  if (!state->active->load()) {
    report_drop(*state);
    co_return;
  }

  const Peeked first = co_await peek_first_byte(socket, state->clock);
  if (first.kind == Peeked::Kind::EndOfStream) co_return;
  const FirstByte kind = first.kind == Peeked::Kind::Byte ? classify_first_byte(first.byte) : FirstByte::Unclassified;
  if (kind == FirstByte::Unclassified) {
    if (key) state->backoff->record_error(*key, state->clock.now());
    report_drop(*state);
    co_return;
  }

  auto owner = co_await owner_name(*state, socket, peer);
  std::string failure;
  try {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    InboundResult result;
    if (kind == FirstByte::Socks5) {
      result = co_await handle_socks5_conn(std::move(socket), state->shared, std::move(owner), state->clock);
    } else {
      result = co_await handle_http_proxy_conn(std::move(socket), state->shared, std::move(owner), state->clock);
    }
    if (!result.ok()) failure = result.error().display();
  } catch (const std::exception& e) {
    // A task started detached must not let an exception reach the runtime.
    failure = e.what();
  }
  if (!failure.empty()) report_conn_end(failure);
}

}  // namespace velt::client
