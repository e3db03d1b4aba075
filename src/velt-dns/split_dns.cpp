/*
 * Turns one DNS request into its reply in two steps. The first parses the request and asks the
 * rule set, which settles most cases without waiting: a fake address, an empty or negative answer,
 * or no reply. What remains is an A query for a direct name, which the second step resolves
 * upstream while holding one of a bounded number of slots. If asked, it also waits for host routes
 * to be installed on a separate executor before it builds the reply. The shared state must outlive
 * both steps, so the coroutines hold it by shared pointer.
 */
#include "velt/dns/split_dns.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/output.hpp"

namespace velt::dns {

using asio::awaitable;
using base::Bytes;
using routing::Action;

namespace {

using Reply = std::optional<Bytes>;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Bytes fake_answer(const SplitDnsState& state, base::ByteSpan request, const DnsQuestion& q, std::uint32_t ttl) {
  const auto address = state.fake_ips->assign(q.name);
  return synthesize_address_answer(request, q, std::vector<net::Ipv4Bytes>{address.to_bytes()}, ttl);
}

// Holds one of the state's lookup slots for the life of a lookup.
class HeldSlot {
 public:
  // A null pointer records that no slot was taken, so the destructor gives back only what this
  // object holds.
  explicit HeldSlot(LookupSlots& slots) : slots_(slots.try_take() ? &slots : nullptr) {}
  ~HeldSlot() {
    if (slots_ != nullptr) slots_->give_back();
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  bool held() const { return slots_ != nullptr; }

 private:
  LookupSlots* slots_;
};

}  // namespace

bool LookupSlots::try_take() {
  std::size_t seen = in_flight_.load(std::memory_order_relaxed);
  do {
    if (seen >= limit_) return false;
  } while (!in_flight_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return true;
}

void LookupSlots::give_back() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

// The real addresses of a direct name through the geo-local resolver (for
// its suffixes) or the direct one, with bypass routes pinned first when
// asked; SERVFAIL when the lookup fails or no lookup slot is free.
awaitable<Bytes> answer_with_upstream(std::shared_ptr<const SplitDnsState> state, Bytes request,
                                      UpstreamLookup lookup) {
  const DnsQuestion& q = lookup.question;
  // Lives until the coroutine ends, so the slot stays taken on every return path and also while
  // bypass routes are being installed.
  const HeldSlot slot(*state->upstream_lookups);
  if (!slot.held()) co_return dns_error_reply(request, q, kRcodeServFail);
  std::shared_ptr<UpstreamResolver> resolver = state->direct_resolver;
  if (state->geo_local_resolver) {
    for (const auto& suffix : state->geo_local_suffixes) {
      if (domain_matches_suffix(q.name, suffix)) {
        resolver = state->geo_local_resolver;
        break;
      }
    }
  }
  auto answer = co_await resolver->make_upstream_query(q.name, net::kDnsTypeA);
  if (!answer.ok()) co_return dns_error_reply(request, q, kRcodeServFail);
  auto* addresses = std::get_if<std::vector<net::Ipv4Bytes>>(&answer.value());
  // The address list is a variant; an answer that holds anything but IPv4 addresses cannot serve
  // an A query.
  if (addresses == nullptr) co_return dns_error_reply(request, q, kRcodeServFail);
  if (lookup.with_bypass_routes && state->bypass_sink) {
    std::vector<asio::ip::address_v4> routes;
    routes.reserve(addresses->size());
    // Copied rather than moved, because the reply below still needs the addresses.
    for (const auto& a : *addresses) routes.emplace_back(a);
    co_await state->bypass_sink->add_bypass_routes(std::move(routes));
  }
  // Real addresses carry the pool's TTL too, since the resolver returns addresses alone.
  co_return synthesize_address_answer(request, q, std::move(answer).value(), state->fake_ips->ttl_secs());
}

bool domain_matches_suffix(std::string_view name, std::string_view suffix) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Without this check the subtraction below would wrap around for a name shorter than the suffix.
  if (name.size() < suffix.size()) return false;
  const std::size_t start = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(name[start + i]) != suffix[i]) return false;
  }
  // The match must begin at a label boundary. For "discord.media", the name "a.discord.media"
  // gives start 2 with a dot before it and matches, while "xdiscord.media" gives start 1 with an
  // "x" before it and does not.
  return start == 0 || name[start - 1] == '.';
}

LocalDecision decide_dns_query(const SplitDnsState& state, base::ByteSpan request) {
  const auto header = net::read_dns_header(request);
  if (!header) return Reply();
  auto question = decode_dns_name(request);
  if (header->qdcount != 1) {
    // The error reply copies the question's bytes, so it can be built only when the first question
    // decodes.
    if (question.ok()) return Reply(dns_error_reply(request, *question, kRcodeRefused));
    return Reply();
  }
  if (!question.ok()) return Reply();
  const DnsQuestion& q = *question;

  const routing::RouteQuery route{net::TargetAddr::from_domain(q.name), 0, std::nullopt};
  const Action::Kind kind = state.rule_set->decide(route).action.kind;
  const bool blocked = kind == Action::Kind::Block;

  if (q.qtype == net::kDnsTypeA) {
    // Tested before the proxy and direct cases, so these names get a fake address even when the
    // rules send them direct.
    if (domain_matches_suffix(q.name, kVoiceChatMediaDomain)) {
      if (blocked) return Reply(dns_error_reply(request, q, kRcodeNxDomain));
      return Reply(fake_answer(state, request, q, kVoiceChatTtlSecs));
    }
    if (kind == Action::Kind::Proxy || kind == Action::Kind::Chain) {
      return Reply(fake_answer(state, request, q, state.fake_ips->ttl_secs()));
    }
    if (blocked) return Reply(dns_error_reply(request, q, kRcodeNxDomain));
    // Comes before the `fake_direct` test, so real lookups win when both flags are set. `q` refers
    // into `question` and must not be read after this move.
    if (state.split_direct_real_dns) return UpstreamLookup{std::move(question).value(), true};
    if (state.fake_direct) return Reply(fake_answer(state, request, q, state.fake_ips->ttl_secs()));
    return UpstreamLookup{std::move(question).value(), false};
  }
  // A blocked name gets NXDOMAIN for A and AAAA only; a query of another type gets the empty
  // NOERROR reply below, blocked or not.
  if (q.qtype == net::kDnsTypeAaaa && blocked) return Reply(dns_error_reply(request, q, kRcodeNxDomain));
  // IPv6 addresses are never handed out; other types have no data here.
  return Reply(dns_error_reply(request, q, kRcodeNoError));
}

awaitable<Reply> answer_dns_query(std::shared_ptr<const SplitDnsState> state, Bytes request) {
  auto decided = decide_dns_query(*state, request);
  if (auto* lookup = std::get_if<UpstreamLookup>(&decided)) {
    // `lookup` points into `decided`, which stays alive in this coroutine's frame until the await
    // ends.
    co_return co_await answer_with_upstream(std::move(state), std::move(request), std::move(*lookup));
  }
  co_return std::move(std::get<Reply>(decided));
}

// ---------------------------------------------------------------- bypass routes

BypassRouteSink::BypassRouteSink(std::shared_ptr<HostRouteInstaller> installer, asio::ip::address_v4 gateway,
                                 asio::any_io_executor blocking)
    : installer_(std::move(installer)), gateway_(gateway), blocking_(std::move(blocking)) {}

// Takes the same lock as an installation, so a call made during one blocks until that batch is
// done.
std::size_t BypassRouteSink::route_count() const {
  std::lock_guard lock(mu_);
  return host_routes_.size();
}

void BypassRouteSink::install_all(const std::vector<asio::ip::address_v4>& addresses) {
  // Held for the whole call: concurrent lookups install one after another.
  std::lock_guard lock(mu_);
  for (const auto& a : addresses) {
    auto route = installer_->add_host_route(a.to_string() + "/32", gateway_);
    if (route.ok()) {
      // Kept because destroying the object would delete the route. The same address answered twice
      // adds two entries.
      host_routes_.push_back(std::move(route).value());
      continue;
    }
    if (route.error().exiting) return;
    base::err_fmt("velt-dns: /32 bypass route {}/32 via {} failed: {}", a.to_string(), gateway_.to_string(),
                  route.error().debug);
  }
}

// Runs the blocking calls inside a coroutine so that they can be spawned on another executor. The
// addresses are taken by value and live in its frame.
awaitable<void> BypassRouteSink::install_task(BypassRouteSink* sink, std::vector<asio::ip::address_v4> addresses) {
  sink->install_all(addresses);
  co_return;
}

awaitable<void> BypassRouteSink::add_bypass_routes(std::vector<asio::ip::address_v4> addresses) {
  // The caller is suspended, not blocked, until the batch is done. The task holds a plain pointer
  // to the sink, so the sink must stay alive until then; answer_with_upstream ensures this through
  // its shared state.
  co_await asio::co_spawn(blocking_, install_task(this, std::move(addresses)), asio::use_awaitable);
}

}  // namespace velt::dns
