#pragma once
// What the game policy tells the rest of the program: the `game_policy`
// decision line (one print per identical line per 10 s), the two refusal
// lines of game UDP, and the count of refusals that the status document
// reports (the start-up context's, handed to whoever refuses).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velt/base/clock.hpp"
#include "velt/client/game/classifiers.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client::game {

// An identical decision line is printed at most once in this time.
inline constexpr std::chrono::seconds kDecisionLineQuiet{10};

// "game_policy app=... target=... decision=... reason=... policy_version=...
// build_id=... native_udp_game_realtime_enabled=..."; the app is "unknown"
// without a name.
std::string game_policy_line(const RuntimeConfig& config, const OwnerName& name, const net::TargetAddr& target,
                             std::uint16_t port, GamePolicyDecision decision, std::string_view reason);

// The count of game-UDP refusals: one per "Turboplay UDP unavailable" line.
using GameUdpRefusals = std::atomic<std::uint64_t>;

// The suppression of repeated decision lines, keyed by app, target, decision
// and reason, with the refusal count the lines of a drop add to.
class GamePolicyLog {
 public:
  using Print = std::function<void(std::string_view)>;
  // Past this many remembered lines, the ones old enough to print again are
  // forgotten (which changes nothing about what is printed).
  static constexpr std::size_t kPruneAt = 4096;

  // `print` writes one line (standard error by default); refusals are
  // counted in `refusals`.
  GamePolicyLog(base::Clock& clock, GameUdpRefusals& refusals, Print print = {});

  // Prints the line unless the same line was printed less than 10 whole
  // seconds ago (an instant in the future counts as less). True when
  // printed. The print happens under the lock.
  bool log(const RuntimeConfig& config, const OwnerName& name, const net::TargetAddr& target, std::uint16_t port,
           GamePolicyDecision decision, std::string_view reason);

  std::size_t remembered() const;

  GameUdpRefusals& refusals() const { return refusals_; }

 private:
  base::Clock& clock_;
  GameUdpRefusals& refusals_;
  Print print_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::Clock::TimePoint> last_;
};


// Refuses game UDP on a legacy UDP association. For a Marathon server target
// (realtime on, Marathon configured) counts one refusal in `refusals` and
// prints the "Turboplay UDP unavailable" line; otherwise prints the drop line
// without counting. The caller drops the datagram or the flow either way.
void refuse_legacy_udp_associate(const RuntimeConfig& config, const net::TargetAddr& target, std::uint16_t port,
                                 GameUdpRefusals& refusals);

// Counts one refusal in `refusals` and prints "Turboplay UDP unavailable for
// ... (`reason`)".
void log_turboplay_udp_unavailable(const net::TargetAddr& target, std::uint16_t port, std::string_view reason,
                                   GameUdpRefusals& refusals);

}  // namespace velt::client::game
