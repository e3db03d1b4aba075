/*
 * Decides, for each IPv4 peer of one UDP association, whether a datagram goes out natively, goes
 * through the direct sender, or is dropped so that the game falls back to TURN. on_datagram
 * classifies traffic and creates the candidate, after_native_send counts real sends and starts the
 * no-reply clock, and the reply handlers settle the state. Candidates are kept per address and
 * port, while relay activity is one timestamp shared by all peers, without which no peer is
 * classified. The counters feed a periodic summary line.
 */
#include "velt/client/game/p2p.hpp"

#include <limits>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "velt/base/output.hpp"
#include "velt/client/game/classifiers.hpp"
#include "velt/client/game/traffic_classifiers.hpp"
#include "velt/client/routing/route_log.hpp"
#include "velt/net/asio_addr.hpp"

namespace velt::client::game {
namespace {

using State = GameP2pCandidateState;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Holds at the maximum instead of wrapping. A native_packets that wrapped to 0 would look like a
// first send to after_native_send and restart the no-reply clock.
template <typename T>
void saturating_inc(T& value) {
  if (value != std::numeric_limits<T>::max()) ++value;
}

// The test subtracts from the maximum because a + b itself could wrap. With a = max - 1 and b = 3,
// a exceeds max - 3, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Time since `from`, none when `from` lies in the future.
base::Clock::Duration since(base::Clock::TimePoint from, base::Clock::TimePoint now) {
  return now > from ? now - from : base::Clock::Duration::zero();
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view candidate_state_name(GameP2pCandidateState state) {
  switch (state) {
    case State::Pending:
      return "Pending";
    case State::NativeOk:
      return "NativeOk";
    case State::NativeNoReply:
      return "NativeNoReply";
    case State::DirectProbing:
      return "DirectProbing";
    case State::DirectOk:
      return "DirectOk";
    case State::SuppressedToForceTurn:
      return "SuppressedToForceTurn";
  }
  // A value not listed above reads as Pending.
  return "Pending";
}

// A pure test that changes nothing. Both limits are inclusive and both must be met: with limits of
// 3 packets and 1000 ms, a third packet at 800 ms does not expire the candidate, but a check at
// 1000 ms does.
bool no_reply_expired(const GameP2pCandidate& c, std::uint32_t packets, std::chrono::milliseconds timeout,
                      base::Clock::TimePoint now) {
  return c.state == State::Pending && c.native_packets >= packets && since(c.first_send, now) >= timeout;
}

// The initialisers are positional, so their order must follow the field order of GameP2pSettings.
GameP2pSettings GameP2pSettings::from(const RuntimeConfig& config) {
  return GameP2pSettings{config.game_p2p_fallback_policy, config.game_p2p_no_reply_packets,
                         config.game_p2p_no_reply_timeout, config.game_p2p_suppress_ttl};
}

// Serves on_summary_tick as a change detector: the counters only grow, so activity since the last
// printed line shows up as a different total.
std::uint64_t GameP2pCounters::sum() const {
  std::uint64_t total = 0;
  for (std::uint64_t v : {relay_activity, classified, not_classified, native_ok, native_no_reply, direct_attempted,
                          direct_ok, suppressed, direct_failed}) {
    total = saturating_add(total, v);
  }
  return total;
}

std::size_t GameP2pMachine::KeyHash::operator()(const Key& k) const {
  return std::hash<std::uint64_t>()((std::uint64_t{k.address().to_v4().to_uint()} << 16) | k.port());
}

// last_summary_ copies start_, so start_ must be declared first in the class. Starting both at the
// same time also delays the first summary by a full interval.
GameP2pMachine::GameP2pMachine(Identity identity, GameP2pSettings settings, base::Clock& clock,
                               DirectSender send_direct, KeyedWarn warn)
    : id_(std::move(identity)),
      settings_(settings),
      clock_(clock),
      send_direct_(std::move(send_direct)),
      warn_(std::move(warn)),
      start_(clock.now()),
      last_summary_(start_) {}

// Prints once per machine, at the first relay datagram or classified datagram seen by on_datagram,
// so associations without such traffic stay silent.
void GameP2pMachine::announce() {
  if (announced_) return;
  announced_ = true;
  base::err_fmt(
      "tun-udp: GameP2P flow diagnostics enabled: assoc_id={}, client_local_port={}, game_p2p_fallback_policy={}, "
      "recent_activity_scope=same_src_addr",
      id_.assoc_id, id_.client_local_port, policy_text(settings_.policy));
}

// False until relay traffic has been seen. The window is suppress_ttl, the same setting that fixes
// how long a peer stays suppressed, so changing it moves both.
bool GameP2pMachine::recent_relay_activity(base::Clock::TimePoint now) const {
  return relay_activity_ && since(*relay_activity_, now) <= settings_.suppress_ttl;
}

std::uint64_t GameP2pMachine::elapsed_ms(const GameP2pCandidate& c, base::Clock::TimePoint now) const {
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since(c.first_send, now)).count());
}

std::string GameP2pMachine::head(const Key& peer, GameP2pCandidateState state) const {
  return fmt::format(
      "tun-udp: game P2P candidate transition: assoc_id={}, client_local_port={}, target={}:{}, state={}",
      id_.assoc_id, id_.client_local_port, peer.address().to_string(), peer.port(), candidate_state_name(state));
}

void GameP2pMachine::note_relay_activity() { relay_activity_ = clock_.now(); }

// Refreshes the relay window only; unlike on_datagram it neither counts nor announces the
// activity.
void GameP2pMachine::on_first_datagram(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload) {
  if (is_epic_realtime_target(target, port, payload)) note_relay_activity();
}

// A relay's answer keeps the window open just as an outgoing datagram does. Other IPv4 sources can
// be passed on freely, since on_native_reply ignores peers without a candidate.
void GameP2pMachine::on_reply(const net::TargetAddr& source, std::uint16_t port, base::ByteSpan payload) {
  if (is_epic_realtime_target(source, port, payload)) note_relay_activity();
  if (auto a = net::ipv4_of(source)) on_native_reply(*a, port);
}

const GameP2pCandidate* GameP2pMachine::candidate(const asio::ip::address_v4& address, std::uint16_t port) const {
  auto it = candidates_.find(Key(address, port));
  return it == candidates_.end() ? nullptr : &it->second;
}

// The state is set before head() is called so that the line names the new state. NativeNoReply is
// a passing stage: both callers go straight on to suppress the peer or probe the direct path,
// depending on the policy.
void GameP2pMachine::to_native_no_reply(const Key& peer, GameP2pCandidate& c, base::Clock::TimePoint now) {
  c.state = State::NativeNoReply;
  saturating_inc(counters_.native_no_reply);
  base::err_fmt("{}, native_packets={}, elapsed_ms={}", head(peer, c.state), c.native_packets, elapsed_ms(c, now));
}

void GameP2pMachine::suppress(GameP2pCandidate& c, base::Clock::TimePoint now) {
  c.state = State::SuppressedToForceTurn;
  c.suppress_until = now + settings_.suppress_ttl;
  saturating_inc(counters_.suppressed);
}

// Returns whether the send succeeded, not whether the path is still open: a probe that trips the
// limit below has already gone out and still yields true.
asio::awaitable<bool> GameP2pMachine::probe_direct(const Key& peer, base::ByteSpan payload,
                                                   bool check_probing_limit) {
  auto sent = co_await send_direct_(peer, payload);
  const auto now = clock_.now();
  // Looked up only after the await, because other handlers may have run and changed the candidate
  // while the send was pending. at() throws for an unknown peer, so callers must have created the
  // entry.
  GameP2pCandidate& c = candidates_.at(peer);
  if (!sent.ok()) {
    saturating_inc(counters_.direct_failed);
    suppress(c, now);
    base::err_fmt(
        "tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id={}, client_local_port={}, "
        "target={}:{} ({})",
        id_.assoc_id, id_.client_local_port, peer.address().to_string(), peer.port(), sent.error().display());
    co_return false;
  }
  // Set after the first successful send, so a failed one never starts the direct no-reply clock.
  if (!c.direct_start) c.direct_start = now;
  saturating_inc(c.direct_packets);
  saturating_inc(counters_.direct_attempted);
  // A path that answers stays answered: only a probe that has heard nothing
  // yet is judged by the probing limit.
  if (c.state == State::DirectOk) co_return true;
  c.state = State::DirectProbing;
  base::err_fmt("{}, native_packets={}, direct_packets={}", head(peer, c.state), c.native_packets, c.direct_packets);
  // Reuses the native no-reply limits. With 3 packets and 1000 ms, a third probe sent 1200 ms
  // after the first suppresses the peer, and the next datagram is dropped.
  if (check_probing_limit && c.direct_packets >= settings_.no_reply_packets &&
      since(*c.direct_start, now) >= settings_.no_reply_timeout) {
    suppress(c, now);
    base::err_fmt("{}, direct_packets={}", head(peer, c.state), c.direct_packets);
  }
  co_return true;
}

// A NativeCounted verdict relies on the caller reporting the send to after_native_send. Nothing
// else raises native_packets, so an unreported candidate would stay Pending.
asio::awaitable<GameP2pVerdict> GameP2pMachine::on_datagram(const GameP2pDatagram& d) {
  const auto now = clock_.now();
  const bool relay = is_epic_realtime_target(d.target, d.port, d.payload);
  if (relay) {
    relay_activity_ = now;
    saturating_inc(counters_.relay_activity);
    announce();
    warn_("game_p2p_flow_relay_activity",
          fmt::format("tun-udp: game P2P TURN/STUN activity: assoc_id={}, src_addr={}, target={}, payload_len={}, "
                      "recent_activity_scope=same_src_addr",
                      id_.assoc_id, fmt::streamed(d.app_source), format_target(d.target, d.port), d.payload.size()));
  }

  const bool recent = recent_relay_activity(now);
  const auto address = net::ipv4_of(d.target);
  // False for a target without an IPv4 address, as well as for private, local and fake addresses.
  const bool public_peer = address && !is_private_or_local_address(*address) && !is_fake_ip_address(*address);
  const std::size_t len = d.payload.size();
  // Any one of the last three signs is enough once relay activity is recent. A 100-byte payload
  // passes on size alone; a 300-byte one must be STUN or go to a game port. The relay datagram
  // itself is excluded, or TURN would be handled as a peer.
  const bool classified = recent && !relay && public_peer &&
                          ((len >= 48 && len <= 256) || is_stun_message(d.payload) || is_game_port(d.port));
  const bool looks_like_game = looks_like_game_packet(d.app_destination, d.payload);
  if (classified) {
    saturating_inc(counters_.classified);
    announce();
  } else if (looks_like_game) {
    saturating_inc(counters_.not_classified);
  }
  if (classified || looks_like_game) {
    warn_("game_p2p_flow_candidate_decision",
          fmt::format("tun-udp: game P2P candidate decision: assoc_id={}, src_addr={}, target={}, payload_len={}, "
                      "recent_activity={}, classified_as_game_p2p={}",
                      id_.assoc_id, fmt::streamed(d.app_source), format_target(d.target, d.port), len, yes_no(recent),
                      yes_no(classified)));
  }
  // Flows already marked as game or Discord are counted and logged above but never become
  // candidates.
  if (!classified || !address || d.game_flow || d.discord) co_return GameP2pVerdict::Native;

  const Key peer(*address, d.port);
  auto [it, created] = candidates_.try_emplace(peer);
  // Provisional: after_native_send overwrites it at the first counted send.
  if (created) it->second.first_send = now;
  GameP2pCandidate& c = it->second;

  if (c.state == State::SuppressedToForceTurn) {
    if (c.suppress_until && now < *c.suppress_until) {
      warn_("game_p2p_candidate_suppressed",
            fmt::format("tun-udp: game P2P candidate suppressed to force TURN: assoc_id={}, client_local_port={}, "
                        "target={}:{}, packets={}, elapsed_ms={}",
                        id_.assoc_id, id_.client_local_port, peer.address().to_string(), peer.port(),
                        c.native_packets, elapsed_ms(c, now)));
      co_return GameP2pVerdict::Drop;
    }
    // The suppression has run out, so the peer starts again as Pending with zeroed packet counts
    // and gets a new native attempt.
    c = GameP2pCandidate{};
    c.first_send = now;
  }
  if (c.state == State::NativeOk) co_return GameP2pVerdict::NativeCounted;
  if (c.state == State::Pending) {
    // Catches a timeout that passes between sends. With limits of 3 packets and 1000 ms, three
    // sends within 200 ms leave the peer Pending, and a datagram at 1200 ms expires it here before
    // going out natively.
    if (!no_reply_expired(c, settings_.no_reply_packets, settings_.no_reply_timeout, now)) {
      co_return GameP2pVerdict::NativeCounted;
    }
    to_native_no_reply(peer, c, now);
  }
  if (c.state == State::NativeNoReply && settings_.policy != GameP2pFallbackPolicy::LowPing) {
    suppress(c, now);
    base::err_fmt("{}, native_packets={}, elapsed_ms={}", head(peer, c.state), c.native_packets, elapsed_ms(c, now));
    co_return GameP2pVerdict::Drop;
  }
  // NativeNoReply under "low_ping", DirectProbing, DirectOk: the direct path.
  const bool sent = co_await probe_direct(peer, d.payload, true);
  co_return sent ? GameP2pVerdict::SentDirect : GameP2pVerdict::Drop;
}

asio::awaitable<void> GameP2pMachine::after_native_send(const asio::ip::address_v4& address, std::uint16_t port,
                                                        base::ByteSpan payload) {
  const Key peer(address, port);
  auto it = candidates_.find(peer);
  if (it == candidates_.end()) co_return;
  GameP2pCandidate& c = it->second;
  const auto now = clock_.now();
  if (c.native_packets == 0) c.first_send = now;  // the no-reply clock starts at the first real send
  saturating_inc(c.native_packets);
  if (!no_reply_expired(c, settings_.no_reply_packets, settings_.no_reply_timeout, now)) co_return;
  to_native_no_reply(peer, c, now);
  // The payload has already gone out natively and is now sent on the direct path too, so the
  // switch does not wait for another datagram. The probing limit is skipped for this first probe.
  if (settings_.policy == GameP2pFallbackPolicy::LowPing) {
    co_await probe_direct(peer, payload, false);
    co_return;
  }
  suppress(c, now);
  base::err_fmt("{}, native_packets={}, elapsed_ms={}", head(peer, c.state), c.native_packets, elapsed_ms(c, now));
}

// A late reply still rescues a NativeNoReply peer. Once direct probing or suppression has begun,
// native replies no longer change the state.
void GameP2pMachine::on_native_reply(const asio::ip::address_v4& address, std::uint16_t port) {
  auto it = candidates_.find(Key(address, port));
  if (it == candidates_.end()) return;
  GameP2pCandidate& c = it->second;
  if (c.state != State::Pending && c.state != State::NativeNoReply) return;
  c.state = State::NativeOk;
  saturating_inc(counters_.native_ok);
  base::err_fmt("{}, native_socket_local={}", head(it->first, c.state), id_.native_socket_local);
}

// DirectOk exempts the peer from the probing limit, but a later failed send still suppresses it.
void GameP2pMachine::on_direct_reply(const asio::ip::address_v4& address, std::uint16_t port) {
  auto it = candidates_.find(Key(address, port));
  if (it == candidates_.end() || it->second.state != State::DirectProbing) return;
  it->second.state = State::DirectOk;
  saturating_inc(counters_.direct_ok);
  base::err_line(head(it->first, State::DirectOk));
}

void GameP2pMachine::on_summary_tick() {
  const auto now = clock_.now();
  const std::uint64_t sum = counters_.sum();
  // Both marks move only when a line is printed, so after a long idle spell the first change is
  // reported at the very next tick.
  if (since(last_summary_, now) < kSummaryInterval || sum == last_printed_sum_) return;
  const auto& k = counters_;
  base::err_fmt(
      "tun-udp: GameP2P summary: assoc_id={}, client_local_port={}, age_secs={}, relay_activity={}, classified={}, "
      "not_classified={}, native_ok={}, native_no_reply={}, direct_attempted={}, direct_ok={}, suppressed={}, "
      "direct_failed={}",
      id_.assoc_id, id_.client_local_port, duration_cast<std::chrono::seconds>(since(start_, now)).count(),
      k.relay_activity, k.classified, k.not_classified, k.native_ok, k.native_no_reply, k.direct_attempted,
      k.direct_ok, k.suppressed, k.direct_failed);
  last_summary_ = now;
  last_printed_sum_ = sum;
}

}  // namespace velt::client::game
