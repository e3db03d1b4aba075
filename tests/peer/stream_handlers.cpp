#include "stream_handlers.hpp"

#include <array>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <velt/veil/veil_mux_frame.hpp>

#include "upstream_server.hpp"

namespace velt::peer {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How often a relay direction waiting on the stream looks at the other one.
constexpr auto kStopCheck = std::chrono::milliseconds(200);
// Largest read from a target: with the frame's headers in front it fills
// exactly two full TLS records (16384 bytes of plaintext each), where 32 KiB
// would leave a third record of 13 bytes behind every frame. Not four: the
// connection's command queue holds 64 frames of all streams in order, so
// larger frames let one busy stream queue that much further ahead of a
// small message of another, and a client whose application waits for that
// message before it reads the busy stream holds its reader on the busy
// stream's budget meanwhile.
constexpr std::size_t kTcpChunk = 2 * 16384 - veil::kMuxFrameHeadLen;

struct RelayStop {
  bool stop = false;
};

// Client to target.
asio::awaitable<void> tcp_up(veil::MuxStream& stream, tcp::socket& sock, RelayStop& st) {
  std::error_code ignored;
  while (!st.stop) {
    auto r = co_await stream.recv_for(kStopCheck);
    if (r.status == base::ReceiveStatus::TimedOut) continue;
    if (r.status == base::ReceiveStatus::Ended || r.item->kind == veil::MuxEvent::Kind::Reset) {
      st.stop = true;
      sock.close(ignored);
      co_return;
    }
    if (r.item->kind == veil::MuxEvent::Kind::Fin) {
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(r.item->data), use_tuple);
    (void)n;
    if (ec) {
      st.stop = true;
      sock.close(ignored);
      co_return;
    }
    stream.give_back(std::move(r.item->data));
  }
}

// Target to client; the target's end becomes the stream's FIN.
asio::awaitable<void> tcp_down(veil::MuxStream& stream, tcp::socket& sock, RelayStop& st) {
  for (;;) {
    // Read straight into the frame's payload (a buffer the connection is
    // done with, when it has one).
    base::Bytes payload = stream.payload_buffer(kTcpChunk);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(payload), use_tuple);
    if (ec == asio::error::eof) {
      (void)co_await stream.close();
      co_return;
    }
    if (ec) {
      st.stop = true;
      co_return;
    }
    payload.resize(n);
    auto sent = co_await stream.send(std::move(payload));
    if (!sent.ok()) {
      st.stop = true;
      co_return;
    }
  }
}

}  // namespace

net::TargetAddr target_of(const asio::ip::address& a) {
  if (a.is_v4()) return net::TargetAddr::ipv4(a.to_v4().to_bytes());
  return net::TargetAddr::ipv6(a.to_v6().to_bytes());
}

std::optional<asio::ip::address> loopback_target(const net::TargetAddr& target) {
  asio::ip::address addr;
  switch (target.kind) {
    case net::TargetAddr::Kind::Ipv4: {
      asio::ip::address_v4::bytes_type b{};
      std::copy_n(target.octets.begin(), 4, b.begin());
      addr = asio::ip::address_v4(b);
      break;
    }
    case net::TargetAddr::Kind::Ipv6: {
      asio::ip::address_v6::bytes_type b{};
      std::copy_n(target.octets.begin(), 16, b.begin());
      addr = asio::ip::address_v6(b);
      break;
    }
    case net::TargetAddr::Kind::Domain:
      if (target.domain != "localhost") return std::nullopt;
      addr = asio::ip::address_v4::loopback();
      break;
  }
  if (!addr.is_loopback()) return std::nullopt;
  return addr;
}

std::optional<asio::ip::address> reachable_target(const net::TargetAddr& target, const PeerOptions& options) {
  if (target.kind == net::TargetAddr::Kind::Domain) {
    for (const auto& [name, address] : options.hosts) {
      if (name == target.domain) return may_use_address(address, options) ? std::optional(address) : std::nullopt;
    }
    return loopback_target(target);
  }
  const auto& o = target.octets;
  const asio::ip::address address =
      target.kind == net::TargetAddr::Kind::Ipv4
          ? asio::ip::address(asio::ip::address_v4({o[0], o[1], o[2], o[3]}))
          : asio::ip::address(asio::ip::address_v6([&] {
              asio::ip::address_v6::bytes_type b{};
              std::copy_n(o.begin(), 16, b.begin());
              return b;
            }()));
  if (!may_use_address(address, options)) return std::nullopt;
  return address;
}

asio::awaitable<void> serve_tcp_connect(TestUpstream& server, veil::MuxStream stream,
                                        veil::TwxpRequest request, bool confirm) {
  auto addr = reachable_target(request.target, server.options());
  tcp::socket sock(co_await asio::this_coro::executor);
  std::error_code ec;
  if (addr) std::tie(ec) = co_await sock.async_connect(tcp::endpoint(*addr, request.port), use_tuple);
  if (!addr || ec) {
    // Releasing the stream unopened answers with RST.
    server.update([](PeerStats& s) { ++s.tcp_refused; });
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  server.update([](PeerStats& s) { ++s.tcp_connects; });
  if (!request.initial_data.empty()) {
    auto [wec, n] = co_await asio::async_write(sock, asio::buffer(request.initial_data), use_tuple);
    (void)n;
    if (wec) co_return;
  }
  if (confirm && !(co_await stream.send_empty()).ok()) co_return;
  RelayStop st;
  co_await (tcp_up(stream, sock, st) && tcp_down(stream, sock, st));
}

asio::awaitable<void> serve_udp_association(TestUpstream& server, veil::MuxStream stream,
                                            std::uint32_t assoc_id) {
  auto ready = veil::encode_twxp_control(veil::TwxpControl{veil::TwxpControl::UdpAssocReady{assoc_id}});
  if (!ready.ok() || !(co_await stream.send(std::move(*ready))).ok()) co_return;
  server.update([](PeerStats& s) { ++s.udp_associations; });
  // Bound to every address only when targets beyond loopback are allowed.
  const auto local = server.options().documentation_nets ? asio::ip::address_v4::any()
                                                          : asio::ip::address_v4::loopback();
  udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(local, 0));
  RelayStop st;

  auto up = [&]() -> asio::awaitable<void> {
    std::error_code ignored;
    while (!st.stop) {
      auto r = co_await stream.recv_for(kStopCheck);
      if (r.status == base::ReceiveStatus::TimedOut) continue;
      if (r.status == base::ReceiveStatus::Ended || r.item->kind != veil::MuxEvent::Kind::Data) break;
      auto dgram = veil::decode_twxp_datagram(r.item->data);
      if (!dgram.ok()) continue;
      auto addr = reachable_target(dgram->target, server.options());
      if (!addr) continue;
      auto [ec, n] = co_await sock.async_send_to(asio::buffer(dgram->payload), udp::endpoint(*addr, dgram->port),
                                                 use_tuple);
      (void)n;
      if (!ec) server.update([](PeerStats& s) { ++s.datagrams_up; });
    }
    st.stop = true;
    sock.close(ignored);
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec) break;
      veil::TwxpDatagram d{assoc_id, target_of(from.address()), from.port(),
                           base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
      auto bytes = veil::encode_twxp_datagram(d);
      if (!bytes.ok()) continue;
      if (!(co_await stream.send(std::move(*bytes))).ok()) break;
      server.update([](PeerStats& s) { ++s.datagrams_down; });
    }
    st.stop = true;
  };
  co_await (up() && down());
}

}  // namespace velt::peer
