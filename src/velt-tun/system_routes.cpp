#include "velt/tun/system_routes.hpp"

#include <fmt/format.h>

namespace velt::tun {
namespace {

TunError cidr_error(std::string message) {
  return TunError::io(base::IoError::custom(base::IoErrorKind::InvalidInput, std::move(message)));
}

}  // namespace

RouteSystem native_route_system() {
  return RouteSystem{platform::system_command_runner(), platform::native_system_commands()};
}

base::Result<void, TunError> run_command(const RouteSystem& sys, const platform::Command& command) {
  auto outcome = sys.runner.run(command, platform::OutputMode::Discard);
  if (!outcome) return base::err(TunError::io(std::move(outcome).error()));
  if (outcome->exit_code != 0) return base::err(TunError::command_failed(command.joined(), outcome->exit_code));
  return {};
}

base::Result<platform::Ipv4RouteTarget, TunError> parse_ipv4_cidr(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return base::err(cidr_error(fmt::format("CIDR `{}` is missing `/prefix`", cidr)));
  std::string_view digits = cidr.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto invalid = [&] { return base::err(cidr_error(fmt::format("CIDR `{}` has invalid prefix length", cidr))); };
  if (digits.empty()) return invalid();
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return invalid();
  }
  if (value > 32) {
    return base::err(cidr_error(fmt::format("CIDR `{}` has invalid prefix length {} (max 32)", cidr, value)));
  }
  const auto prefix = static_cast<std::uint8_t>(value);
  return platform::Ipv4RouteTarget{std::string(cidr.substr(0, slash)), platform::dotted_mask(prefix), prefix};
}

base::Result<void, TunError> route_add(const RouteSystem& sys, std::string_view cidr, std::string_view gateway) {
  const auto target = VELT_TRY(parse_ipv4_cidr(cidr));
  return run_command(sys, sys.commands.route(platform::RouteChange::Add, target, gateway));
}

base::Result<void, TunError> route_delete(const RouteSystem& sys, std::string_view cidr, std::string_view gateway) {
  const auto target = VELT_TRY(parse_ipv4_cidr(cidr));
  return run_command(sys, sys.commands.route(platform::RouteChange::Delete, target, gateway));
}

HostRoute::HostRoute(const RouteSystem& sys, std::string dest, std::string gateway)
    : dest_(std::move(dest)), gateway_(std::move(gateway)) {
  token_ = register_system_change([sys, dest = dest_, gateway = gateway_] {
    (void)route_delete(sys, dest, gateway);
  });
}

HostRoute::HostRoute(HostRoute&& other) noexcept
    : dest_(std::move(other.dest_)), gateway_(std::move(other.gateway_)), token_(other.token_) {
  other.token_ = 0;
}

HostRoute& HostRoute::operator=(HostRoute&& other) noexcept {
  if (this != &other) {
    release();
    dest_ = std::move(other.dest_);
    gateway_ = std::move(other.gateway_);
    token_ = other.token_;
    other.token_ = 0;
  }
  return *this;
}

HostRoute::~HostRoute() { release(); }

void HostRoute::release() {
  if (token_ == 0) return;
  auto undo = take_system_change(token_);
  token_ = 0;
  if (undo) undo();
}

base::Result<HostRoute, TunError> add_host_route(const RouteSystem& sys, std::string cidr,
                                                 const asio::ip::address_v4& gateway) {
  std::string gw = gateway.to_string();
  VELT_TRY(route_add(sys, cidr, gw));
  return HostRoute(sys, std::move(cidr), std::move(gw));
}

}  // namespace velt::tun
