#pragma once
// Operations that reach the physical network while the adapter's routes
// cover the IPv4 space: finding the physical gateway, host routes as
// blocking jobs, direct TCP connections and direct name queries, each through
// a /32 host route held for that step (shared with whoever else holds it).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/base/task_end.hpp"
#include "velt/tun/system_routes.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::tun {

namespace detail {
// The job as a coroutine of its own; the job is a parameter, so it lives in
// the coroutine's frame.
template <typename Job>
asio::awaitable<std::optional<std::invoke_result_t<Job&>>> blocking_job_body(Job job) {
  co_return job();
}
}  // namespace detail

// Runs `job` on the `blocking` executor and hands its result back to the
// awaiting task. When nobody takes the result (the awaiting task is gone),
// it is destroyed where it is, so a guard inside it still releases what it
// holds. A job that throws gives an error of kind other.
template <typename Job>
asio::awaitable<base::Result<std::invoke_result_t<Job&>, base::IoError>> run_blocking_job(
    asio::any_io_executor blocking, Job job) {
  auto done = co_await asio::co_spawn(
      blocking, detail::blocking_job_body(std::move(job)), asio::experimental::as_tuple(asio::use_awaitable));
  auto& [failure, value] = done;
  if (failure || !value) {
    std::string why = "blocking job did not finish";
    if (failure) {
      if (auto what = base::exception_what(failure)) why = "blocking job failed: " + *what;
    }
    co_return base::err(base::IoError::custom(base::IoErrorKind::Other, why));
  }
  co_return std::move(*value);
}

// The physical default gateway from the default-route listing; nothing when
// the listing cannot be run or holds no usable gateway. Blocking.
std::optional<asio::ip::address_v4> task_route_print_gateway(const RouteSystem& sys);

// Adds a host route for `cidr` through `gateway` and hands its guard back. Blocking.
base::Result<HostRoute, TunError> task_install_host_route(const RouteSystem& sys, std::string cidr,
                                                          const asio::ip::address_v4& gateway);

// A TCP connection to an IPv4 target through the physical gateway: a socket
// made on the caller's executor is tied to the gateway's interface where the
// host can do that (Linux); where it cannot (Windows), the target's /32 is
// held while it connects (added on `sys.workers` when nobody holds it yet,
// let go of there before the result is handed back). It connects
// asynchronously within `platform::direct_connect_limit()` on `clock`.
// `blocking` runs nothing here.
asio::awaitable<base::Result<asio::ip::tcp::socket, base::IoError>> connect_via_physical_gateway(
    asio::any_io_executor blocking, RouteSystem sys, asio::ip::tcp::endpoint target, asio::ip::address_v4 gateway,
    base::Clock& clock);

// The resolvers a direct name query asks, in order.
const std::vector<asio::ip::udp::endpoint>& builtin_direct_resolvers();

// The DNS query for the A records of `name` with the given id; trailing dots
// are removed and each label kept byte for byte (net::encode_dns_query). A
// name it cannot ask for fails with "invalid DNS label" (invalid input).
base::Result<base::Bytes, base::IoError> build_dns_a_query(std::uint16_t id, std::string_view name);
// The IPv4 addresses of the A records of the reply to `query`, in record
// order (possibly none), read by net::read_dns_answer; each fault is an
// invalid-data error with its own text ("mismatched DNS response" for a
// reply that is not the answer to the query).
base::Result<std::vector<asio::ip::address_v4>, base::IoError> parse_dns_a_answers(base::ByteSpan reply,
                                                                                   base::ByteSpan query);

// Resolves `name` to IPv4 addresses through each resolver in turn, each
// reached by a socket tied to the gateway's interface or, where the host
// cannot tie it, through a temporary host route; the first non-empty answer
// wins, else the last resolver's error. Blocking.
base::Result<std::vector<asio::ip::address_v4>, base::IoError> task_direct_dns_query(
    const RouteSystem& sys, std::string_view name, const asio::ip::address_v4& gateway,
    std::span<const asio::ip::udp::endpoint> resolvers = builtin_direct_resolvers());

// A TCP connection to an IPv4 address, IPv6 address or name through the
// physical gateway; a name is resolved directly (a job on `blocking`) and its
// addresses tried in answer order, each connect within the limit on `clock`.
asio::awaitable<base::Result<asio::ip::tcp::socket, base::IoError>> connect_target_via_physical_gateway(
    asio::any_io_executor blocking, RouteSystem sys, net::TargetAddr target, std::uint16_t port,
    asio::ip::address_v4 gateway, base::Clock& clock,
    std::vector<asio::ip::udp::endpoint> resolvers = builtin_direct_resolvers());

}  // namespace velt::tun
