#include "velt/client/upstream/server_addr.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/bytes.hpp"
#include "velt/base/text.hpp"
#include "velt/crypto/random.hpp"

namespace velt::client {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::ByteSpan;
using base::IoError;
using base::IoErrorKind;

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kDnsHeaderLen = 12;
constexpr std::size_t kReplyBufferLen = 1500;

// The built-in public resolvers, used on port 53: the general one that
// stands in for a missing or unreadable configured server, then the three
// that complete every list.
constexpr std::array<std::uint8_t, 4> kGeneralResolver{1, 1, 1, 1};
constexpr std::array<std::array<std::uint8_t, 4>, 3> kFurtherResolvers{{
    {77, 88, 8, 8},
    {8, 8, 8, 8},
    {9, 9, 9, 9},
}};

SocketAddr resolver_addr(const std::array<std::uint8_t, 4>& a) {
  return SocketAddr{IpAddr::v4(a[0], a[1], a[2], a[3]), 53, 0};
}

std::mutex resolver_mu;
std::shared_ptr<ServerNameResolver>& installed_resolver() {
  static std::shared_ptr<ServerNameResolver> resolver;
  return resolver;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The question section of a message (after the header): the name's wire
// bytes, QTYPE and QCLASS. Nothing when it runs past the end or uses a
// compression pointer.
std::optional<ByteSpan> question_bytes(ByteSpan message) {
  std::size_t pos = kDnsHeaderLen;
  for (;;) {
    if (pos >= message.size()) return std::nullopt;
    const std::uint8_t len = message[pos];
    if (len == 0) break;
    if (len > 63) return std::nullopt;
    pos += 1 + len;
  }
  pos += 1 + 4;
  if (pos > message.size()) return std::nullopt;
  return message.subspan(kDnsHeaderLen, pos - kDnsHeaderLen);
}

bool same_question(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](std::uint8_t c) -> std::uint8_t { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Skips an owner name of a record: labels up to a zero byte or a pointer.
bool skip_record_name(base::ByteReader& r) {
  for (;;) {
    auto len = r.read_u8();
    if (!len) return false;
    if (*len == 0) return true;
    if (*len >= 0xC0) return r.skip(1);
    if (*len > 63) return false;
    if (!r.skip(*len)) return false;
  }
}

IoError invalid_dns_name() {
  return IoError::with_message(IoErrorKind::InvalidInput, "name is not a valid DNS name");
}

// One query to one server: the addresses of its answer, or why not.
awaitable<base::Result<std::vector<IpAddr>, IoError>> ask_one_server(const SocketAddr& server,
                                                                     const std::string& name,
                                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::uint16_t id = 0;
  crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  const Bytes query = encode_a_query(id, name);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return base::err(IoError::from_error_code(ec));

  const asio::ip::udp::endpoint to(to_asio_address(server.ip), server.port);
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query), to, as_tuple(use_awaitable));
  (void)sent;
  if (send_ec) co_return base::err(IoError::from_error_code(send_ec));

  Bytes buffer(kReplyBufferLen, 0);
  asio::steady_timer timer(ex, limit);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), from, as_tuple(use_awaitable)) ||
                             timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 1) co_return base::err(IoError(IoErrorKind::TimedOut));
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) co_return base::err(IoError::from_error_code(recv_ec));
    // Only the server asked may answer.
    if (from != to) continue;
    auto reply = parse_a_reply(query, ByteSpan(buffer).first(n));
    if (!reply) continue;
    if (!reply->ok()) co_return base::err(std::move(*reply).error());
    if (reply->value().empty()) co_return base::err(IoError(IoErrorKind::NotFound));
    co_return std::move(*reply).value();
  }
}

}  // namespace

asio::ip::address to_asio_address(const IpAddr& ip) {
  if (ip.is_v4()) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return asio::ip::address_v6(b);
}

IpAddr from_asio_address(const asio::ip::address& ip) {
  IpAddr out;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  out.family = IpAddr::Family::V6;
  const auto b = ip.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

SocketAddr socket_addr_of(const asio::ip::address& ip, std::uint16_t port) {
  SocketAddr out{from_asio_address(ip), port, 0};
  if (ip.is_v6()) out.scope_id = static_cast<std::uint32_t>(ip.to_v6().scope_id());
  return out;
}

std::shared_ptr<ServerNameResolver> server_name_resolver() {
  std::lock_guard lock(resolver_mu);
  auto& r = installed_resolver();
  if (!r) r = std::make_shared<UdpServerNameResolver>();
  return r;
}

void set_server_name_resolver(std::shared_ptr<ServerNameResolver> resolver) {
  std::lock_guard lock(resolver_mu);
  installed_resolver() = std::move(resolver);
}

std::vector<SocketAddr> direct_upstream_list(const std::optional<std::string>& upstream_direct) {
  std::vector<SocketAddr> list;
  std::optional<SocketAddr> configured;
  if (upstream_direct) configured = parse_socket_addr(*upstream_direct);
  list.push_back(configured ? *configured : resolver_addr(kGeneralResolver));
  for (const auto& r : kFurtherResolvers) {
    const SocketAddr a = resolver_addr(r);
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  return list;
}

Bytes encode_a_query(std::uint16_t id, std::string_view name) {
  base::ByteWriter w;
  w.write_u16_be(id);
  w.write_u16_be(0x0100);  // RD
  w.write_u16_be(1);
  w.write_u16_be(0);
  w.write_u16_be(0);
  w.write_u16_be(0);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (!label.empty()) {
      w.write_u8(static_cast<std::uint8_t>(label.size()));
      w.write_text(label);
    }
    start = dot + 1;
  }
  w.write_u8(0);
  w.write_u16_be(kTypeA);
  w.write_u16_be(kClassIn);
  return w.take();
}

std::optional<base::Result<std::vector<IpAddr>, IoError>> parse_a_reply(ByteSpan query, ByteSpan reply) {
  if (reply.size() < kDnsHeaderLen || query.size() < kDnsHeaderLen) return std::nullopt;
  base::ByteReader header(reply);
  header.skip(2);
  const std::uint16_t flags = *header.read_u16_be();
  const std::uint16_t qdcount = *header.read_u16_be();
  const std::uint16_t ancount = *header.read_u16_be();
  const bool same_id = reply[0] == query[0] && reply[1] == query[1];
  if (!same_id || (flags & 0x8000) == 0 || qdcount != 1) return std::nullopt;
  const auto asked = question_bytes(query);
  const auto answered = question_bytes(reply);
  if (!asked || !answered || !same_question(*asked, *answered)) return std::nullopt;

  std::vector<IpAddr> out;
  base::ByteReader r(reply.subspan(kDnsHeaderLen + answered->size()));
  const auto invalid = [] { return base::err(IoError(IoErrorKind::InvalidData)); };
  for (std::uint16_t i = 0; i < ancount; ++i) {
    if (r.empty() || !skip_record_name(r)) return invalid();
    auto type = r.read_u16_be();
    auto klass = r.read_u16_be();
    auto ttl = r.read_u32_be();
    auto rdlen = r.read_u16_be();
    if (!type || !klass || !ttl || !rdlen) return invalid();
    auto rdata = r.read_bytes(*rdlen);
    if (!rdata) return invalid();
    if (*type == kTypeA && *rdlen == 4) out.push_back(IpAddr::v4((*rdata)[0], (*rdata)[1], (*rdata)[2], (*rdata)[3]));
  }
  return base::Result<std::vector<IpAddr>, IoError>(std::move(out));
}

UdpServerNameResolver::UdpServerNameResolver(ServerList servers, std::chrono::milliseconds per_server)
    : servers_(std::move(servers)), per_server_(per_server) {}

awaitable<base::Result<std::vector<IpAddr>, IoError>> UdpServerNameResolver::query_a(
    std::string name, std::optional<std::string> upstream_direct) {
  // A label above 63 bytes or a name above 255 cannot be written as a question.
  std::size_t wire_len = 1;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t len = dot - start;
    if (len > 63) co_return base::err(invalid_dns_name());
    if (len > 0) wire_len += len + 1;
    start = dot + 1;
  }
  if (wire_len > 255) co_return base::err(invalid_dns_name());

  const std::vector<SocketAddr> servers = servers_(upstream_direct);
  std::optional<IoError> last;
  for (const SocketAddr& server : servers) {
    auto answer = co_await ask_one_server(server, name, per_server_);
    if (answer.ok()) co_return answer;
    last = std::move(answer).error();
  }
  if (!last) last = IoError::with_message(IoErrorKind::NotFound, "no upstream DNS answered");
  co_return base::err(std::move(*last));
}

base::Result<ServerTarget, IoError> split_server_text(std::string_view server) {
  const std::string_view text = base::trim_white_space(server);
  ServerTarget target{std::string(text), 443};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return target;
  const auto before = text.substr(0, colon);
  if (before.find(':') != std::string_view::npos) return target;
  const auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return base::err(IoError::with_message(IoErrorKind::InvalidInput, "invalid server port"));
  return ServerTarget{std::string(before), *port};
}

awaitable<base::Result<std::vector<SocketAddr>, IoError>> resolve_server_ipv4(
    std::string server, std::optional<std::string> upstream_direct) {
  auto split = split_server_text(server);
  if (!split.ok()) co_return base::err(std::move(split).error());
  ServerTarget target = std::move(split).value();
  if (auto literal = parse_ip_addr(target.host)) {
    co_return std::vector<SocketAddr>{SocketAddr{*literal, target.port, 0}};
  }

  auto resolver = server_name_resolver();
  auto answer = co_await resolver->query_a(target.host, std::move(upstream_direct));
  if (!answer.ok()) co_return base::err(std::move(answer).error());
  std::vector<SocketAddr> out;
  for (const IpAddr& ip : answer.value()) {
    if (!ip.is_v4()) continue;
    const SocketAddr addr{ip, target.port, 0};
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) {
    co_return base::err(
        IoError::with_message(IoErrorKind::NotFound, fmt::format("no IPv4 address for `{}`", target.host)));
  }
  co_return out;
}

awaitable<base::Result<std::vector<SocketAddr>, std::string>> resolve_server_addr(
    const UpstreamConfig& upstream, std::optional<std::string> upstream_direct) {
  if (!upstream.pinned_addrs.empty()) co_return upstream.pinned_addrs;
  // Copied before the first suspension: the caller's record may not outlive it.
  std::string server = upstream.server;
  auto resolved = co_await resolve_server_ipv4(server, std::move(upstream_direct));
  if (!resolved.ok()) {
    co_return base::err(fmt::format("server address `{}` did not resolve: {}", server, resolved.error().display()));
  }
  if (resolved.value().empty()) co_return base::err(fmt::format("server address `{}` did not resolve", server));
  co_return std::move(resolved).value();
}

}  // namespace velt::client
