/*
 * Formats game routing decisions as single lines and prints them without flooding the output.
 * GamePolicyLog::log remembers when each distinct decision was last printed, in a map guarded by a
 * mutex, and stays silent on repeats within the quiet period. The free functions below report game
 * datagrams refused by the legacy UDP path; they print on every call and bypass that memory.
 */
#include "velt/client/game/policy_log.hpp"

#include <fmt/format.h>

#include "velt/base/output.hpp"
#include "velt/client/config/build_info.hpp"
#include "velt/client/routing/route_log.hpp"

namespace velt::client::game {
namespace {

constexpr std::string_view kMarathonLegacyReason = "Marathon realtime UDP must not use legacy UDP_ASSOCIATE";

std::string_view app_text(const OwnerName& name) { return name ? std::string_view(*name) : "unknown"; }

void print_err(std::string_view line) { base::err_line(line); }

}  // namespace

std::string game_policy_line(const RuntimeConfig& config, const OwnerName& name, const net::TargetAddr& target,
                             std::uint16_t port, GamePolicyDecision decision, std::string_view reason) {
  return fmt::format(
      "game_policy app={} target={} decision={} reason={} policy_version={} build_id={} "
      "native_udp_game_realtime_enabled={}",
      app_text(name), format_target(target, port), decision_text(decision), reason, kGamePolicyVersion, kBuildId,
      config.native_udp_game_realtime_enabled);
}

// An empty print function is replaced by print_err, so log() can call print_ unchecked.
GamePolicyLog::GamePolicyLog(base::Clock& clock, GameUdpRefusals& refusals, Print print)
    : clock_(clock), refusals_(refusals), print_(print ? std::move(print) : Print(&print_err)) {}

// Returns true only when a line was printed. The key covers app, target, decision and reason but
// not the config, so a changed native_udp_game_realtime_enabled alone does not bring out a new
// line.
bool GamePolicyLog::log(const RuntimeConfig& config, const OwnerName& name, const net::TargetAddr& target,
                        std::uint16_t port, GamePolicyDecision decision, std::string_view reason) {
  std::string key =
      fmt::format("{}|{}|{}|{}", app_text(name), format_target(target, port), decision_text(decision), reason);
  const auto now = clock_.now();
  // Elapsed time is cut to whole seconds: with a quiet period of 10 s, 9.9 s counts as 9 and is
  // still quiet. A timestamp ahead of the clock also counts as quiet.
  const auto quiet_for = [now](base::Clock::TimePoint at) {
    return at > now || std::chrono::duration_cast<std::chrono::seconds>(now - at) < kDecisionLineQuiet;
  };
  // Held through the print call, so lines come out in the order their timestamps are stored.
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (quiet_for(it->second)) return false;
    it->second = now;
  } else {
    // Drops only entries whose quiet period is over, since losing a fresh one would let its line
    // repeat early. The map can therefore grow past kPruneAt while many decisions are recent.
    if (last_.size() >= kPruneAt) std::erase_if(last_, [&](const auto& entry) { return !quiet_for(entry.second); });
    last_.emplace(std::move(key), now);
  }
  print_(game_policy_line(config, name, target, port, decision, reason));
  return true;
}

std::size_t GamePolicyLog::remembered() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

// Only the Marathon branch raises the refusal counter, through log_turboplay_udp_unavailable;
// other game targets are just logged.
void refuse_legacy_udp_associate(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port,
                                 GameUdpRefusals& refusals) {
  if (is_marathon_server_target(config, target, port)) {
    log_turboplay_udp_unavailable(target, port, kMarathonLegacyReason, refusals);
    return;
  }
  base::err_fmt("tun-udp: drop game UDP target {}; legacy UDP_ASSOCIATE is disabled for game traffic",
                format_target(target, port));
}

void log_turboplay_udp_unavailable(const net::TargetAddr& target, std::uint16_t port, std::string_view reason,
                                   GameUdpRefusals& refusals) {
  // Relaxed order is enough because the increment publishes no other data.
  refusals.fetch_add(1, std::memory_order_relaxed);
  base::err_fmt("Turboplay UDP unavailable for {}; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping ({})",
                format_target(target, port), reason);
}

}  // namespace velt::client::game
