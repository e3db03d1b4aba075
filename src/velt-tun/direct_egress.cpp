/*
 * Connects TCP sockets to a target by way of a given gateway, resolving domain names first. The
 * functions that run commands or wait on sockets block their thread, so the coroutines hand them
 * to the `blocking` executor through run_blocking_job. A domain goes through
 * task_direct_dns_query, then each address through connect_via_physical_gateway, which runs
 * task_direct_tcp_connect. Both tasks add a /32 host route before they send anything, and it is
 * released once the exchange or connect is over.
 */
#include "velt/tun/direct_egress.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "direct_query_id.hpp"
#include "velt/platform/direct_socket.hpp"

namespace velt::tun {
namespace {

base::IoError text_error(std::string text) {
  return base::IoError::with_message(base::IoErrorKind::Other, std::move(text));
}

}  // namespace

// A listing command that fails to run gives nullopt, not an error, so the caller cannot learn why
// there is no gateway.
std::optional<asio::ip::address_v4> task_route_print_gateway(const RouteSystem& sys) {
  auto listing = sys.runner.run(sys.commands.list_default_routes(), platform::OutputMode::Keep);
  if (!listing) return std::nullopt;
  return sys.commands.find_gateway(listing->output);
}

base::Result<HostRoute, TunError> task_install_host_route(const RouteSystem& sys, std::string cidr,
                                                          const asio::ip::address_v4& gateway) {
  return add_host_route(sys, std::move(cidr), gateway);
}

// Blocks until the connect ends. `target` must be IPv4, which connect_via_physical_gateway checks
// beforehand: the /32 and the v4 socket both depend on it. On success the route is still installed
// and the caller decides when to release it.
base::Result<DirectTcpConnection, base::IoError> task_direct_tcp_connect(const RouteSystem& sys,
                                                                         const asio::any_io_executor& socket_executor,
                                                                         const asio::ip::tcp::endpoint& target,
                                                                         const asio::ip::address_v4& gateway) {
  auto route = add_host_route(sys, target.address().to_string() + "/32", gateway);
  if (!route) {
    return base::err(base::IoError::custom(base::IoErrorKind::Other,
                                           fmt::format("host route install failed: {}", route.error().display())));
  }
  // On any failure below the socket closes and the route guard deletes the
  // route before the error leaves.
  asio::ip::tcp::socket socket(socket_executor);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  // Binding has to come before the connect to affect it. Each step runs only while `ec` is clear,
  // so the first failure is the one reported, and errno is read before another call can overwrite
  // it.
  if (!ec && !platform::bind_to_gateway_interface(socket.native_handle(), gateway)) {
    ec = asio::error_code(errno, asio::system_category());
  }
  if (!ec) socket.connect(target, ec);
  // Set only after the connect, which is meant to wait on this thread; the socket handed out is
  // non-blocking.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    // A failing close must not replace the error being reported, so it gets a code of its own.
    asio::error_code ignored;
    socket.close(ignored);
    route->release();
    return base::err(base::IoError::from_error_code(ec));
  }
  return DirectTcpConnection{std::move(socket), std::move(route).value()};
}

asio::awaitable<base::Result<asio::ip::tcp::socket, base::IoError>> connect_via_physical_gateway(
    asio::any_io_executor blocking, RouteSystem sys, asio::ip::tcp::endpoint target, asio::ip::address_v4 gateway) {
  if (!target.address().is_v4()) co_return base::err(text_error("direct egress supports IPv4 targets only"));
  // The socket is created on a blocking thread but tied to this coroutine's executor, where its
  // later asynchronous operations belong.
  const auto home = co_await asio::this_coro::executor;
  // The job is a named object before it is handed over: g++ 12 miscopies
  // lambda temporaries passed by value to a coroutine.
  auto job = [sys, home, target, gateway] { return task_direct_tcp_connect(sys, home, target, gateway); };
  auto joined = co_await run_blocking_job(blocking, std::move(job));
  // Two results are nested: the outer one tells whether the job itself ran, the inner one how the
  // connect went.
  if (!joined) co_return base::err(std::move(joined).error());
  auto connected = std::move(joined).value();
  if (!connected) co_return base::err(std::move(connected).error());
  // The connection is made: its host route goes at once, the connection does
  // not keep it.
  connected->route.release();
  co_return std::move(connected->socket);
}

// Asks the resolvers one at a time and returns the first non-empty answer. If none gives one, the
// error of the last resolver tried is returned and earlier ones are lost.
base::Result<std::vector<asio::ip::address_v4>, base::IoError> task_direct_dns_query(
    const RouteSystem& sys, std::string_view name, const asio::ip::address_v4& gateway,
    std::span<const asio::ip::udp::endpoint> resolvers) {
  // The limit applies to each exchange, not to the whole lookup: two silent resolvers can take 2 x
  // 2000 = 4000 ms.
  constexpr std::chrono::milliseconds kQueryLimit{2000};
  constexpr std::size_t kReplyCapacity = 1500;
  // Returned unchanged only when `resolvers` is empty, as each failed pass overwrites it.
  base::IoError last = text_error("no direct DNS resolver");
  for (const auto& resolver : resolvers) {
    if (!resolver.address().is_v4()) {
      last = base::IoError::custom(base::IoErrorKind::InvalidInput, "direct DNS server must be IPv4");
      continue;
    }
    const auto server = resolver.address().to_v4();
    auto route = add_host_route(sys, server.to_string() + "/32", gateway);
    if (!route) {
      last = base::IoError::custom(base::IoErrorKind::Other,
                                   fmt::format("DNS host route install failed: {}", route.error().display()));
      continue;
    }
    const auto query_id = direct_query_id();
    // The lambda confines the early returns of VELT_TRY, so the route release after it runs on
    // failure too.
    auto answer = [&]() -> base::Result<std::vector<asio::ip::address_v4>, base::IoError> {
      const auto query = VELT_TRY(build_dns_a_query(query_id, name));
      const auto reply = VELT_TRY(platform::udp_exchange_once(server, resolver.port(), query, kReplyCapacity,
                                                              kQueryLimit, gateway));
      return parse_dns_a_answers(reply, query_id);
    }();
    // Released before the answer is examined, so the next resolver's route is not added while this
    // one is held.
    route->release();
    if (!answer) {
      last = std::move(answer).error();
      continue;
    }
    if (answer->empty()) {
      last = base::IoError::custom(base::IoErrorKind::NotFound, "empty DNS answer");
      continue;
    }
    return answer;
  }
  return base::err(std::move(last));
}

asio::awaitable<base::Result<asio::ip::tcp::socket, base::IoError>> connect_target_via_physical_gateway(
    asio::any_io_executor blocking, RouteSystem sys, net::TargetAddr target, std::uint16_t port,
    asio::ip::address_v4 gateway, std::vector<asio::ip::udp::endpoint> resolvers) {
  if (target.kind == net::TargetAddr::Kind::Ipv4) {
    const asio::ip::address_v4 a({target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
    co_return co_await connect_via_physical_gateway(blocking, sys, {a, port}, gateway);
  }
  if (target.kind == net::TargetAddr::Kind::Ipv6) {
    // There is no separate refusal here: connect_via_physical_gateway rejects the IPv6 endpoint
    // before any route is added.
    const asio::ip::address_v6 a(target.octets);
    co_return co_await connect_via_physical_gateway(blocking, sys, {a, port}, gateway);
  }
  // The job owns copies of the name and the resolvers, because task_direct_dns_query takes only
  // views of them and runs on another executor.
  auto job = [sys, name = target.domain, gateway, resolvers] {
    return task_direct_dns_query(sys, name, gateway, resolvers);
  };
  auto resolved = co_await run_blocking_job(blocking, std::move(job));
  if (!resolved) co_return base::err(std::move(resolved).error());
  auto addresses = std::move(resolved).value();
  if (!addresses) co_return base::err(std::move(addresses).error());
  std::optional<base::IoError> last;
  // Addresses are tried in the order of the answer, each with its own route and socket. The first
  // connection wins; otherwise the last address's error is returned.
  for (const auto& address : *addresses) {
    auto connected = co_await connect_via_physical_gateway(blocking, sys, {address, port}, gateway);
    if (connected) co_return std::move(connected).value();
    last = std::move(connected).error();
  }
  co_return base::err(last ? std::move(*last) : text_error("no addresses resolved"));
}

}  // namespace velt::tun
