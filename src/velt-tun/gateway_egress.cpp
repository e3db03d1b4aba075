#include "velt/tun/gateway_egress.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <asio/this_coro.hpp>

#include "direct_query_id.hpp"
#include "velt/platform/direct_connect.hpp"
#include "velt/platform/direct_socket.hpp"

namespace velt::tun {
namespace {

base::IoError text_error(std::string text) {
  return base::IoError::with_message(base::IoErrorKind::Other, std::move(text));
}

}  // namespace

std::optional<asio::ip::address_v4> task_route_print_gateway(const RouteSystem& sys) {
  auto listing = sys.runner.run(sys.commands.list_default_routes(), platform::OutputMode::Keep);
  if (!listing) return std::nullopt;
  return sys.commands.find_gateway(listing->output);
}

base::Result<HostRoute, TunError> task_install_host_route(const RouteSystem& sys, std::string cidr,
                                                          const asio::ip::address_v4& gateway) {
  return add_host_route(sys, std::move(cidr), gateway);
}

namespace {

// Lets go of the route on `workers` and waits for that.
asio::awaitable<void> let_go_of(asio::any_io_executor workers, HostRoute route) {
  auto job = [held = std::make_shared<HostRoute>(std::move(route))] {
    held->release();
    return true;
  };
  (void)co_await run_blocking_job(std::move(workers), std::move(job));
}

}  // namespace

asio::awaitable<base::Result<asio::ip::tcp::socket, base::IoError>> connect_via_physical_gateway(
    asio::any_io_executor, RouteSystem sys, asio::ip::tcp::endpoint target, asio::ip::address_v4 gateway,
    base::Clock& clock) {
  if (!target.address().is_v4()) co_return base::err(text_error("direct egress supports IPv4 targets only"));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (ec) co_return base::err(base::IoError::from_error_code(ec));
  const auto tie = platform::tie_to_gateway_interface(socket.native_handle(), gateway);
  if (tie == platform::InterfaceTie::Refused) co_return base::err(base::IoError::from_os(errno));

  // A socket the host cannot tie to the interface reaches the target through
  // a host route while it connects. A tied one needs none, and is better off
  // without: where the system picks a packet's way by its destination alone,
  // the route would send every program's packets to the target out of the
  // physical interface while it is in, those of connections the adapter
  // carries included.
  std::optional<HostRoute> route;
  if (tie == platform::InterfaceTie::Untied) {
    // The job is a named object before it is handed over: g++ 12 miscopies
    // lambda temporaries passed by value to a coroutine.
    auto install = [sys, cidr = target.address().to_string() + "/32", gateway] {
      return add_host_route(sys, cidr, gateway);
    };
    auto installed = co_await run_blocking_job(sys.workers, std::move(install));
    if (!installed) co_return base::err(std::move(installed).error());
    if (!*installed) {
      co_return base::err(base::IoError::custom(
          base::IoErrorKind::Other, fmt::format("host route install failed: {}", installed->error().display())));
    }
    route.emplace(std::move(*installed).value());
  }

  ec = co_await platform::connect_within_limit(socket, target, clock);
  // Connected or not, the connection does not keep the route: an
  // established connection stays on its interface without it.
  if (route) co_await let_go_of(sys.workers, std::move(*route));
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return base::err(base::IoError::from_error_code(ec));
  }
  co_return std::move(socket);
}

base::Result<std::vector<asio::ip::address_v4>, base::IoError> task_direct_dns_query(
    const RouteSystem& sys, std::string_view name, const asio::ip::address_v4& gateway,
    std::span<const asio::ip::udp::endpoint> resolvers) {
  constexpr std::chrono::milliseconds kQueryLimit{2000};
  constexpr std::size_t kReplyCapacity = 1500;
  base::IoError last = text_error("no direct DNS resolver");
  for (const auto& resolver : resolvers) {
    if (!resolver.address().is_v4()) {
      last = base::IoError::custom(base::IoErrorKind::InvalidInput, "direct DNS server must be IPv4");
      continue;
    }
    const auto server = resolver.address().to_v4();
    // The query's socket is tied to the interface where it can be, and then
    // needs no route to the resolver (see connect_via_physical_gateway).
    std::optional<HostRoute> route;
    if (!platform::can_tie_to_gateway_interface(gateway)) {
      auto added = add_host_route(sys, server.to_string() + "/32", gateway);
      if (!added) {
        last = base::IoError::custom(base::IoErrorKind::Other,
                                     fmt::format("DNS host route install failed: {}", added.error().display()));
        continue;
      }
      route.emplace(std::move(added).value());
    }
    const auto query_id = direct_query_id();
    auto answer = [&]() -> base::Result<std::vector<asio::ip::address_v4>, base::IoError> {
      const auto query = VELT_TRY(build_dns_a_query(query_id, name));
      const auto reply = VELT_TRY(platform::udp_exchange_once(server, resolver.port(), query, kReplyCapacity,
                                                              kQueryLimit, gateway));
      return parse_dns_a_answers(reply, query);
    }();
    if (route) route->release();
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
    asio::ip::address_v4 gateway, base::Clock& clock, std::vector<asio::ip::udp::endpoint> resolvers) {
  if (target.kind == net::TargetAddr::Kind::Ipv4) {
    const asio::ip::address_v4 a({target.octets[0], target.octets[1], target.octets[2], target.octets[3]});
    co_return co_await connect_via_physical_gateway(blocking, sys, {a, port}, gateway, clock);
  }
  if (target.kind == net::TargetAddr::Kind::Ipv6) {
    const asio::ip::address_v6 a(target.octets);
    co_return co_await connect_via_physical_gateway(blocking, sys, {a, port}, gateway, clock);
  }
  auto job = [sys, name = target.domain, gateway, resolvers] {
    return task_direct_dns_query(sys, name, gateway, resolvers);
  };
  auto resolved = co_await run_blocking_job(blocking, std::move(job));
  if (!resolved) co_return base::err(std::move(resolved).error());
  auto addresses = std::move(resolved).value();
  if (!addresses) co_return base::err(std::move(addresses).error());
  std::optional<base::IoError> last;
  for (const auto& address : *addresses) {
    auto connected = co_await connect_via_physical_gateway(blocking, sys, {address, port}, gateway, clock);
    if (connected) co_return std::move(connected).value();
    last = std::move(connected).error();
  }
  co_return base::err(last ? std::move(*last) : text_error("no addresses resolved"));
}

}  // namespace velt::tun
