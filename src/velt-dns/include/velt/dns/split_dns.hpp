#pragma once
// The heart of the local split-DNS server: one request in, the reply (or
// none) out. The rule set decides whether a name gets a fake address from the
// fake-IP pool, its real addresses from an upstream resolver, a negative
// answer, or nothing; the UDP and TCP listeners both answer through here, so
// a request gets the same reply over either transport.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/dns/fake_ip_pool.hpp"
#include "velt/dns/upstream_resolver.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::dns {

// The media domain of a voice-chat service: names at or below it always get
// a fake address (with a short TTL) unless the rules block them, so that its
// voice traffic can be recognised by address.
inline constexpr std::string_view kVoiceChatMediaDomain = "discord.media";
inline constexpr std::uint32_t kVoiceChatTtlSecs = 15;

// A host route kept in place while the object lives; releasing it deletes
// the route.
class InstalledRoute {
 public:
  virtual ~InstalledRoute() = default;
};

// Why a host route was not added.
struct HostRouteFailure {
  // The failure's debug form.
  std::string debug;
  // The process has begun to undo its system changes on its way out and
  // adds no route any more: not a fault of this route, and every later one
  // meets the same refusal.
  bool exiting = false;
};

// Adds host routes through a gateway. Implemented by the platform's route
// commands; blocking (it runs a system command).
class HostRouteInstaller {
 public:
  virtual ~HostRouteInstaller() = default;
  // `destination` is "a.b.c.d/32".
  virtual base::Result<std::unique_ptr<InstalledRoute>, HostRouteFailure> add_host_route(
      const std::string& destination, const asio::ip::address_v4& gateway) = 0;
};

// Pins a /32 host route through the physical gateway for every address a
// direct name resolves to, before the answer leaves, so that traffic to it
// leaves through the physical network even while the adapter takes the rest.
// Routes are kept for the sink's whole life and deleted when it goes.
class BypassRouteSink {
 public:
  // `blocking` runs the route installations (system commands) off the
  // runtime's worker threads.
  BypassRouteSink(std::shared_ptr<HostRouteInstaller> installer, asio::ip::address_v4 gateway,
                  asio::any_io_executor blocking);

  // Installs one route per address, in order, one call at a time; a failure
  // is reported on standard error ("velt-dns: /32 bypass route {}/32 via {}
  // failed: {}") and the next address is tried. Once the process is exiting
  // the first refusal ends the call without a line: the exit itself is the
  // cause, and it would refuse each address left. Completes when every route
  // has been tried. Addresses answered again are installed again.
  asio::awaitable<void> add_bypass_routes(std::vector<asio::ip::address_v4> addresses);

  const asio::ip::address_v4& gateway() const { return gateway_; }
  std::size_t route_count() const;

 private:
  void install_all(const std::vector<asio::ip::address_v4>& addresses);
  static asio::awaitable<void> install_task(BypassRouteSink* sink, std::vector<asio::ip::address_v4> addresses);

  std::shared_ptr<HostRouteInstaller> installer_;
  asio::ip::address_v4 gateway_;
  asio::any_io_executor blocking_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<InstalledRoute>> host_routes_;
};

// Most upstream lookups in flight at once, over both listeners together.
// Each holds a socket while it asks its servers one after another (up to
// 2 s each), so a burst of requests for a silent upstream would otherwise
// take every descriptor of the process; 128 is far above what a browser
// opening a page asks for at once while leaving most of a 1024-descriptor
// limit to the connections. A request beyond it gets SERVFAIL at once.
inline constexpr std::size_t kMaxUpstreamLookups = 128;

// Counts the upstream lookups in flight against a fixed bound; shared by
// every query task, from any thread.
class LookupSlots {
 public:
  explicit LookupSlots(std::size_t limit) : limit_(limit) {}
  LookupSlots(const LookupSlots&) = delete;
  LookupSlots& operator=(const LookupSlots&) = delete;

  // Takes a slot: false, taking nothing, when all are held.
  bool try_take();
  // Gives back a slot taken by try_take.
  void give_back();
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_flight_{0};
};

// The read-only state every query task shares.
struct SplitDnsState {
  // `clock` times the listeners' limits.
  explicit SplitDnsState(base::Clock& c) : clock(c) {}

  std::vector<std::string> geo_local_suffixes;
  std::shared_ptr<const routing::RuleSet> rule_set;
  std::shared_ptr<FakeIpPool> fake_ips;
  std::shared_ptr<UpstreamResolver> direct_resolver;
  // Present exactly when `geo_local_suffixes` is not empty.
  std::shared_ptr<UpstreamResolver> geo_local_resolver;
  // Present when real direct lookups pin bypass routes.
  std::shared_ptr<BypassRouteSink> bypass_sink;
  bool fake_direct = false;
  bool split_direct_real_dns = false;
  // The bound on upstream lookups in flight.
  std::shared_ptr<LookupSlots> upstream_lookups = std::make_shared<LookupSlots>(kMaxUpstreamLookups);
  base::Clock& clock;
};

// True when `name`, with trailing dots removed and ASCII letters
// lowercased, equals `suffix` or ends with "." followed by it. The suffix is
// compared unchanged; an empty name matches only an empty suffix.
bool domain_matches_suffix(std::string_view name, std::string_view suffix);

// The reply to one request, or nothing (malformed requests get no reply,
// except REFUSED for a request whose QDCOUNT is not 1 but whose first
// question decodes).
asio::awaitable<std::optional<base::Bytes>> answer_dns_query(std::shared_ptr<const SplitDnsState> state,
                                                             base::Bytes request);

// A request whose answer needs the real addresses of its name from an
// upstream resolver (with bypass routes pinned first when asked).
struct UpstreamLookup {
  DnsQuestion question;
  bool with_bypass_routes = false;
};

// What can be decided about a request without waiting: its final reply (or
// that it gets none), or the upstream lookup its reply waits for.
using LocalDecision = std::variant<std::optional<base::Bytes>, UpstreamLookup>;

// The first, non-waiting half of answer_dns_query: every reply made from
// the rules and the fake-IP pool alone, or the lookup still to do.
LocalDecision decide_dns_query(const SplitDnsState& state, base::ByteSpan request);

// The second half: the reply to `request` once its upstream lookup is done
// (SERVFAIL when the lookup fails, and at once, without a lookup, when
// kMaxUpstreamLookups of them are already in flight).
asio::awaitable<base::Bytes> answer_with_upstream(std::shared_ptr<const SplitDnsState> state, base::Bytes request,
                                                  UpstreamLookup lookup);

}  // namespace velt::dns
