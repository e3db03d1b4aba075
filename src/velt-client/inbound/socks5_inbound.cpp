// The SOCKS5 side of the mixed inbound port: no-authentication negotiation,
// CONNECT (direct, through a tunnel stream with the client's first bytes, or
// refused) and UDP ASSOCIATE through a tunnel stream.

#include "socks5_inbound.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "socks5_udp.hpp"
#include "velt/base/big_endian.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/output.hpp"
#include "velt/base/socket_now.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/client/inbound/inbound_handlers.hpp"
#include "velt/client/inbound/socks5_codec.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/tunnel_relay.hpp"
#include "velt/client/routing/fake_ip_target.hpp"
#include "velt/client/routing/route_decision.hpp"
#include "velt/net/target_name.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt/platform/udp_socket.hpp"

namespace velt::client {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// Awaited operations return their error code in a tuple instead of throwing it.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One budget for the greeting, the method reply and the request together, not for each read.
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kEarlyDataWindow = std::chrono::milliseconds(50);

InboundResult failed(InboundError e) { return base::err(std::move(e)); }

// The client connection's I/O error; its end within a request reads "early eof".
base::IoError client_io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "early eof");
  return base::IoError::from_error_code(ec);
}

// Reads exactly `n` bytes; an end of stream fails with "early eof".
asio::awaitable<base::Result<base::Bytes, base::IoError>> read_exact(tcp::socket& s, std::size_t n) {
  base::Bytes buf(n);
  // A greeting may announce zero methods; this returns the empty list without touching the socket.
  if (n == 0) co_return buf;
  auto [ec, got] = co_await base::read_exact_soon(s, base::MutableByteSpan(buf));
  (void)got;
  if (ec) co_return base::err(client_io_error(ec));
  co_return buf;
}

// Write errors keep their own code, whereas reads turn an end of stream into "early eof".
asio::awaitable<base::Result<void, base::IoError>> write_all(tcp::socket& s, base::ByteSpan bytes) {
  auto [ec, n] = co_await base::write_all_soon(s, bytes);
  (void)n;
  if (ec) co_return base::err(base::IoError::from_error_code(ec));
  co_return base::Result<void, base::IoError>{};
}

// Refusal replies end the connection whatever their write gives.
asio::awaitable<void> refuse(tcp::socket& s, SocksRep rep) {
  // Kept in a local because write_all takes only a span, and the bytes must outlive its
  // suspension.
  const auto reply = socks5_reply(rep);
  (void)co_await write_all(s, reply);
}

asio::awaitable<base::Result<void, base::IoError>> write_bound_reply(tcp::socket& s, const udp::endpoint& bound) {
  const auto reply = socks5_bound_reply(bound);
  co_return co_await write_all(s, reply);
}

struct SocksRequest {
  std::uint8_t command = 0;
  net::TargetAddr target;
  std::uint16_t port = 0;
};
// An ending that the caller turns into a successful result, so nothing is reported. It is used for
// a wrong greeting version, no acceptable method, an unsupported command and an unsupported
// address type.
struct QuietEnd {};
struct Handshake {
  // Exactly one of these leaves the handshake: a request to serve, a quiet end, or an error for
  // the caller to return.
  std::variant<SocksRequest, QuietEnd, InboundError> outcome;
  template <typename T>
  Handshake(T value) : outcome(std::move(value)) {}  // NOLINT: implicit from each outcome
};

// The address field after ATYP, then the port.
asio::awaitable<base::Result<std::pair<net::TargetAddr, std::uint16_t>, SocksCodecError>> read_socks_address(
    tcp::socket& s, std::uint8_t atyp) {
  // Wraps every read failure, not just an end of stream, so that the caller can get the I/O error
  // back out of the codec error.
  auto eof = [](base::IoError e) { return base::err(SocksCodecError::read(std::move(e))); };
  std::size_t len = 0;
  switch (atyp) {
    case 0x01: len = 4; break;
    case 0x04: len = 16; break;
    case 0x03: {
      auto n = co_await read_exact(s, 1);
      if (!n.ok()) co_return eof(std::move(n).error());
      // The length byte is consumed here, so field below holds the bare name, as
      // decode_socks_address expects.
      len = (*n)[0];
      if (len == 0) co_return base::err(SocksCodecError::empty_domain());
      break;
    }
    // Decided before anything after ATYP is read, since without a known type the length of the
    // rest is unknown.
    default: co_return base::err(SocksCodecError::unsupported_atyp(atyp));
  }
  // len is exactly what the type calls for, which meets the size precondition of
  // decode_socks_address.
  auto field = co_await read_exact(s, len);
  if (!field.ok()) co_return eof(std::move(field).error());
  // The address is decoded before the port is awaited, so a malformed name fails without waiting
  // for two more bytes.
  auto target = decode_socks_address(atyp, *field);
  if (!target.ok()) co_return base::err(std::move(target).error());
  auto port = co_await read_exact(s, 2);
  if (!port.ok()) co_return eof(std::move(port).error());
  const auto p = base::load_u16_be(port->data());
  co_return std::pair{std::move(target).value(), p};
}

// Greeting, method choice and the request, up to the request's address.
asio::awaitable<Handshake> read_handshake(tcp::socket& s) {
  auto greeting = co_await read_exact(s, 2);
  if (!greeting.ok()) co_return InboundError::client(std::move(greeting).error());
  // Ends before anything is written, because the peer is not speaking SOCKS5.
  if ((*greeting)[0] != kSocksVersion) co_return QuietEnd{};
  // The second greeting byte is the method count. All of them are consumed even if the first would
  // do; leftovers would be read as the start of the request.
  auto methods = co_await read_exact(s, (*greeting)[1]);
  if (!methods.ok()) co_return InboundError::client(std::move(methods).error());
  const bool no_auth = std::find(methods->begin(), methods->end(), kSocksMethodNoAuth) != methods->end();
  const std::array<std::uint8_t, 2> choice{kSocksVersion, no_auth ? kSocksMethodNoAuth : kSocksNoAcceptableMethod};
  // Sent in both cases, so a client without an acceptable method learns of it before the
  // connection ends.
  auto chosen = co_await write_all(s, choice);
  if (!chosen.ok()) co_return InboundError::client(std::move(chosen).error());
  if (!no_auth) co_return QuietEnd{};

  // Version, command, reserved byte and address type; the variable part follows.
  auto head = co_await read_exact(s, 4);
  if (!head.ok()) co_return InboundError::client(std::move(head).error());
  const std::uint8_t ver = (*head)[0], cmd = (*head)[1], rsv = (*head)[2], atyp = (*head)[3];
  if (ver != kSocksVersion || rsv != 0) {
    co_await refuse(s, SocksRep::GeneralFailure);
    co_return InboundError::request("invalid SOCKS5 request");
  }
  // Checked before the address is read, so an unsupported command is refused without waiting for
  // the rest of the request.
  if (cmd != kSocksCmdConnect && cmd != kSocksCmdUdpAssociate) {
    co_await refuse(s, SocksRep::CommandNotSupported);
    co_return QuietEnd{};
  }
  auto addr = co_await read_socks_address(s, atyp);
  if (!addr.ok()) {
    const SocksCodecError& e = addr.error();
    if (e.kind() == SocksCodecError::Kind::UnsupportedAtyp) {
      co_await refuse(s, SocksRep::AddressTypeNotSupported);
      co_return QuietEnd{};
    }
    // An I/O failure is attributed to the client connection. What remains after it is an empty
    // domain or a name that is not UTF-8, reported as a request error with no SOCKS reply.
    if (const base::IoError* io = e.payload<base::IoError>()) co_return InboundError::client(*io);
    co_return InboundError::request(e.display());
  }
  co_return SocksRequest{cmd, std::move(addr->first), addr->second};
}

// The client's first bytes when they arrive within the early-data window:
// one read of at most `cap` bytes. The window bounds the read itself: a read
// still pending when it closes is cancelled, and a cancelled read has taken
// nothing from the socket, so no data is lost.
asio::awaitable<base::Bytes> read_early_data(tcp::socket& s, std::size_t cap, base::Clock& clock) {
  // A cap of 0 turns early data off and also saves the wait for the window.
  if (cap == 0) co_return base::Bytes{};
  auto read_once = [](tcp::socket& s, std::size_t cap) -> asio::awaitable<base::Bytes> {
    base::Bytes data(cap);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(data), use_tuple);
    // The end of the stream or a read error: no early data.
    if (ec) co_return base::Bytes{};
    // Shrinks the buffer to what arrived: with a cap of 1024 and 200 bytes read, 200 are returned.
    data.resize(n);
    co_return data;
  };
  // The result is absent when the deadline wins and may be an empty buffer when the read failed;
  // both end up as no early data.
  auto read = co_await base::with_deadline(clock, clock.now() + kEarlyDataWindow, read_once(s, cap));
  // The window closed first: no early data.
  if (!read) co_return base::Bytes{};
  co_return std::move(*read);
}

// The target passes through screening, fake-IP restoration and routing in that order, and each
// step works on the result of the one before. Policy refusals answer the client and return
// success, while I/O, encoding and tunnel failures are returned as errors.
asio::awaitable<InboundResult> serve_connect(tcp::socket client, const InboundShared& shared,
                                             const Socks5InboundEnv& env,
                                             const OwnerName& owner_process, SocksRequest request) {
  const InboundTunnelOps& ops = env.tunnel;
  // Literal IPv6 targets are refused before any routing, so no rule can let them through.
  if (request.target.kind == net::TargetAddr::Kind::Ipv6) {
    co_await refuse(client, SocksRep::HostUnreachable);
    co_return InboundResult{};
  }
  auto screened = net::screen_target_name(request.target);
  if (!screened) {
    co_await refuse(client, SocksRep::GeneralFailure);
    co_return InboundResult{};
  }
  // From here on target is the restored one, and both the route decision and the outgoing
  // connection use it.
  auto target = restore_fake_ip_target(*screened, *shared.fake_ips);
  if (!target) {
    co_await refuse(client, SocksRep::HostUnreachable);
    co_return InboundResult{};
  }
  const RuntimeConfig& config = *shared.config;
  // This is the one place where the owning process takes part; the UDP path does not route by it.
  const RouteTarget route =
      decide_route(owner_process, *target, request.port, *shared.rule_set, config, *shared.upstream_table, false);

  switch (route.kind) {
    case RouteTarget::Kind::Block:
      co_await refuse(client, SocksRep::NotAllowed);
      co_return InboundResult{};
    case RouteTarget::Kind::Direct: {
      // The success reply goes out before connect_direct runs. A later connection failure
      // therefore reaches the caller as an error and not the client as a SOCKS reply code.
      auto replied = co_await write_bound_reply(client, udp::endpoint(asio::ip::address_v4::any(), 0));
      if (!replied.ok()) co_return failed(InboundError::client(std::move(replied).error()));
      // The empty buffer means that no client bytes were read ahead; the socket still holds
      // whatever the client has sent.
      auto done = co_await connect_direct(std::move(client), base::Bytes{}, *target, request.port, env.clock,
                                       *shared.counters);
      if (!done.ok()) co_return failed(InboundError::carry(std::move(done).error()));
      co_return InboundResult{};
    }
    case RouteTarget::Kind::Tunnel: break;
  }

  // The comparison is done in 64 bits and the smaller value is then narrowed, so a large
  // configured value cannot be truncated before it is limited.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(config.zero_rtt_max, veil::kTwxpMaxInitialData));
  // No reply has been sent yet, so this catches clients that send ahead of it. A client that waits
  // for the reply sends nothing and costs the full 50 ms window.
  base::Bytes early = co_await read_early_data(client, cap, env.clock);
  // Taken now because early is moved into the request in the next statement, and the count is
  // needed after the open.
  const std::size_t early_len = early.size();
  auto encoded = veil::encode_twxp_request(veil::TwxpRequest::with_initial_data(
      veil::TwxpRequest{veil::kTwxpCmdTcpConnect, *target, request.port, 0, {}}, std::move(early)));
  if (!encoded.ok()) co_return failed(InboundError::codec(encoded.error()));

  auto opened = co_await ops.open(std::move(encoded).value(), "open SOCKS TCP stream", route.upstream);
  if (!opened.ok()) {
    // The success reply has not been sent at this point, so the client can still be given a proper
    // refusal.
    co_await refuse(client, SocksRep::GeneralFailure);
    co_return failed(InboundError::open(std::move(opened).error()));
  }
  // The early bytes travelled inside the opening request and do not pass through the relay below,
  // so they are counted here, once the open has succeeded.
  shared.counters->add(obs::Counter::data_bytes_sent, early_len);
  auto replied = co_await write_bound_reply(client, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!replied.ok()) co_return failed(InboundError::client(std::move(replied).error()));
  TunnelStream tunnel = std::move(opened->stream);
  auto relayed =
      co_await relay_bidirectional(std::move(client), std::move(tunnel.stream), std::nullopt, nullptr, *shared.counters);
  if (!relayed.ok()) co_return failed(InboundError::carry(std::move(relayed).error()));
  co_return InboundResult{};
}

// A UDP association once its stream is open: the server's READY, the
// bound reply, then the relay.
asio::awaitable<InboundResult> serve_udp_association(tcp::socket client, udp::socket relay, udp::endpoint bound,
                                                     TunnelStream tunnel, const InboundShared& shared) {
  // READY comes before the SOCKS reply because it carries the association id that every tunnelled
  // datagram needs. The client learns the relay's address only once that id is known.
  veil::MuxItem first = co_await tunnel.stream.recv();
  // Covers both a stream that ended and an event other than data.
  if (!first || first->kind != veil::MuxEvent::Kind::Data) {
    co_return failed(InboundError::association("server closed UDP_ASSOCIATE stream before READY"));
  }
  auto control = veil::decode_twxp_control(first->data);
  if (!control.ok()) co_return failed(InboundError::codec(control.error()));
  const auto* ready = control->get<veil::TwxpControl::UdpAssocReady>();
  if (!ready) {
    co_return failed(InboundError::association(fmt::format("expected UDP assoc ready, got {}", control->debug())));
  }

  // The address is that of the local UDP socket, with the port the system chose, and the client
  // sends its datagrams there.
  auto replied = co_await write_bound_reply(client, bound);
  if (!replied.ok()) co_return failed(InboundError::client(std::move(replied).error()));
  // The relay takes the sockets and the stream by reference, so it must be awaited here, while
  // this coroutine's parameters keep them alive.
  co_return co_await relay_socks5_udp(client, relay, tunnel.stream, ready->assoc_id, shared);
}

// Prepares the local UDP socket first and the tunnel stream second, then hands both to
// serve_udp_association on the stream's executor. Failures here are returned without a SOCKS
// reply.
asio::awaitable<InboundResult> serve_udp_associate(tcp::socket client, const InboundShared& shared,
                                                   const InboundTunnelOps& ops) {
  std::error_code ec;
  udp::socket relay(client.get_executor());
  // Each of the next steps runs only if ec is still clear, so the single check after them reports
  // the first failure.
  platform::open_udp_socket(relay, udp::v4(), ec);
  // Loopback keeps the relay reachable from this machine only, and port 0 lets the system pick a
  // free port.
  if (!ec) relay.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  udp::endpoint bound;
  // Read back after the bind because the chosen port is not known before it.
  if (!ec) bound = relay.local_endpoint(ec);
  if (ec) co_return failed(InboundError::client(base::IoError::from_error_code(ec)));

  // The zero address and port are placeholders: an association has no single destination, and each
  // datagram carries its own target.
  auto encoded = veil::encode_twxp_request(
      veil::TwxpRequest{veil::kTwxpCmdUdpAssociate, net::TargetAddr::ipv4({0, 0, 0, 0}), 0, 0, {}});
  if (!encoded.ok()) co_return failed(InboundError::codec(encoded.error()));
  const RuntimeConfig& config = *shared.config;
  // With no destination to route by, the whole association goes to the default upstream.
  const std::string& upstream = config.default_upstream;

  // The encoded request is passed without a move because the fallback below sends the same bytes.
  auto opened = co_await ops.open_dedicated(*encoded, "open SOCKS UDP dedicated stream", upstream);
  if (!opened.ok()) {
    base::err_fmt("socks-udp: dedicated UDP_ASSOCIATE stream failed ({}); falling back to shared pool",
                  opened.error().display());
    // The last use of the request, so it can be moved. If this open fails too, its error is the
    // one returned; the first is only logged.
    opened = co_await ops.open(std::move(encoded).value(), "open SOCKS UDP stream (shared pool fallback)", upstream);
    if (!opened.ok()) co_return failed(InboundError::open_udp(std::move(opened).error()));
  }
  // The association runs where the stream's connection lives, so that the
  // stream is only ever used there; both sockets move there too. The task
  // keeps a dedicated connection alive for as long as the association runs.
  const asio::any_io_executor home = opened->stream.stream.executor();
  // The executor was copied into home first, since opened->stream is moved away in the spawn
  // below.
  tcp::socket control = move_to_context(std::move(client), home);
  udp::socket moved_relay = move_to_context(std::move(relay), home);
  // The strand lets the three relay loops share their state without locks. Awaiting the task keeps
  // this coroutine, and with it the caller's shared reference, in place until the association
  // ends.
  co_return co_await asio::co_spawn(
      base::make_strand_on(home),
      serve_udp_association(std::move(control), std::move(moved_relay), bound, std::move(opened->stream), shared),
      asio::use_awaitable);
}

}  // namespace

// Takes ownership of the client socket, lends it to the handshake by reference and then moves it
// into one of the two command handlers, which makes the handshake's completion a precondition for
// either.
asio::awaitable<InboundResult> serve_socks5_conn(tcp::socket client, const InboundShared& shared,
                                                 OwnerName owner_process,
                                                 const Socks5InboundEnv& env) {
  // Past the limit the handshake is cancelled and the connection ends
  // quietly: no reply, nothing reported.
  std::optional<Handshake> read =
      co_await base::with_deadline(env.clock, env.clock.now() + kHandshakeLimit, read_handshake(client));
  if (!read) co_return InboundResult{};
  auto handshake = std::move(read->outcome);
  // Any refusal was already written inside read_handshake, so dropping the socket is all that is
  // left to do.
  if (std::holds_alternative<QuietEnd>(handshake)) co_return InboundResult{};
  if (auto* error = std::get_if<InboundError>(&handshake)) co_return base::err(std::move(*error));
  // The two other alternatives have returned above, so this get cannot throw.
  SocksRequest request = std::get<SocksRequest>(std::move(handshake));

  if (request.command == kSocksCmdConnect) {
    co_return co_await serve_connect(std::move(client), shared, env, owner_process, std::move(request));
  }
  // read_handshake lets just two commands through, so whatever is not CONNECT is UDP ASSOCIATE. A
  // new command accepted there would need its own branch here.
  co_return co_await serve_udp_associate(std::move(client), shared, env.tunnel);
}

asio::awaitable<InboundResult> handle_socks5_conn(tcp::socket client, const InboundShared& shared,
                                                  OwnerName owner_process, base::Clock& clock) {
  // env is passed on by reference and lives in this coroutine's frame, so the call below has to be
  // awaited here and not detached.
  Socks5InboundEnv env{clock, upstream_tunnel_ops(shared)};
  co_return co_await serve_socks5_conn(std::move(client), shared, std::move(owner_process), env);
}

}  // namespace velt::client
