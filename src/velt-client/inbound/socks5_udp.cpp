#include "socks5_udp.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/io_error.hpp"
#include "velt/client/game/udp_verdict.hpp"
#include "velt/client/inbound/socks5_codec.hpp"
#include "velt/client/routing/fake_ip_target.hpp"
#include "velt/net/target_name.hpp"
#include "velt/obs/transport_counters.hpp"

namespace velt::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How often the stream side looks whether another side ended the association.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

InboundError io_failure(const std::error_code& ec) {
  return InboundError::client(base::IoError::from_error_code(ec));
}

// The shared end of the three loops: the first side to finish decides the
// outcome and wakes the others. All three run on the connection's strand.
struct Association {
  tcp::socket& control;
  udp::socket& relay;
  veil::MuxStream& stream;
  std::uint32_t assoc_id;
  const InboundShared& shared;
  std::optional<udp::endpoint> client_addr;  // seen on the first datagram that passes
  bool stopped = false;
  InboundResult outcome;

  void finish(InboundResult result) {
    if (stopped) return;
    stopped = true;
    outcome = std::move(result);
    std::error_code ignored;
    control.cancel(ignored);
    relay.cancel(ignored);
  }
  void fail(InboundError e) { finish(base::err(std::move(e))); }
};

// The control connection carries nothing more; its end ends the association.
asio::awaitable<void> control_loop(Association& a) {
  std::array<std::uint8_t, 1> byte{};
  while (!a.stopped) {
    auto [ec, n] = co_await a.control.async_read_some(asio::buffer(byte), use_tuple);
    (void)n;
    if (a.stopped) co_return;
    if (ec == asio::error::eof) {
      auto closed = co_await a.stream.close();
      if (closed.ok()) {
        a.finish({});
      } else {
        a.fail(InboundError::stream(closed.error()));
      }
      co_return;
    }
    if (ec) {
      a.fail(io_failure(ec));
      co_return;
    }
  }
}

// Client datagrams into the tunnel.
asio::awaitable<void> client_loop(Association& a) {
  std::vector<std::uint8_t> buf(kSocksUdpReceiveBuffer);
  while (!a.stopped) {
    udp::endpoint from;
    auto [ec, n] = co_await a.relay.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (a.stopped) co_return;
    if (ec) {
      a.fail(io_failure(ec));
      co_return;
    }
    auto decoded = decode_socks_udp_datagram(base::ByteSpan(buf.data(), n));
    if (auto* bad_name = std::get_if<SocksCodecError>(&decoded)) {
      a.fail(InboundError::request(bad_name->display()));
      co_return;
    }
    auto* datagram = std::get_if<SocksUdpDatagram>(&decoded);
    if (!datagram || datagram->target.kind == net::TargetAddr::Kind::Ipv6) continue;
    // A name with a control character is dropped like any malformed datagram.
    auto screened = net::screen_target_name(datagram->target);
    if (!screened) continue;
    auto target = restore_fake_ip_target(*screened, *a.shared.fake_ips);
    if (!target) continue;
    // Realtime game traffic must not take a legacy association: refused
    // with its line, and the association goes on for other traffic.
    const auto verdict =
        game::socks_datagram_verdict(*target, datagram->port, *a.shared.config, *a.shared.game_udp_refusals);
    if (verdict.action != game::UdpAction::Tunnel) continue;
    a.client_addr = from;
    const std::size_t payload_len = datagram->payload.size();
    auto bytes = veil::encode_twxp_datagram(
        veil::TwxpDatagram{a.assoc_id, std::move(*target), datagram->port,
                           base::Bytes(datagram->payload.begin(), datagram->payload.end())});
    if (!bytes.ok()) {
      if (bytes.error().kind() == veil::TwxpError::Kind::DatagramPayloadTooLarge) continue;
      a.fail(InboundError::codec(bytes.error()));
      co_return;
    }
    auto sent = co_await a.stream.send(std::move(bytes).value());
    if (a.stopped) co_return;
    if (!sent.ok()) {
      a.fail(InboundError::stream(sent.error()));
      co_return;
    }
    a.shared.counters->add(obs::Counter::data_bytes_sent, payload_len);
  }
}

// Tunnel datagrams back to the client's UDP address.
asio::awaitable<void> tunnel_loop(Association& a) {
  while (!a.stopped) {
    auto got = co_await a.stream.recv_for(kStopCheck);
    if (a.stopped) co_return;
    if (got.status == base::ReceiveStatus::TimedOut) continue;
    if (got.status == base::ReceiveStatus::Ended || got.item->kind != veil::MuxEvent::Kind::Data) {
      a.finish({});  // the upstream ended the association
      co_return;
    }
    auto datagram = veil::decode_twxp_datagram(got.item->data);
    if (!datagram.ok() || !a.client_addr) continue;
    auto packet = encode_socks_udp_datagram(datagram->target, datagram->port, datagram->payload);
    if (!packet.ok()) {
      a.fail(InboundError::datagram(packet.error().display()));
      co_return;
    }
    auto [ec, n] = co_await a.relay.async_send_to(asio::buffer(*packet), *a.client_addr, use_tuple);
    (void)n;
    if (a.stopped) co_return;
    if (ec) {
      a.fail(io_failure(ec));
      co_return;
    }
    a.shared.counters->add(obs::Counter::data_bytes_received, datagram->payload.size());
  }
}

}  // namespace

asio::awaitable<InboundResult> relay_socks5_udp(tcp::socket& control, udp::socket& relay, veil::MuxStream& stream,
                                                std::uint32_t assoc_id, const InboundShared& shared) {
  Association a{control, relay, stream, assoc_id, shared, std::nullopt, false, {}};
  co_await (control_loop(a) && client_loop(a) && tunnel_loop(a));
  co_return std::move(a.outcome);
}

}  // namespace velt::client
