#pragma once
// The GameP2P candidate machine of one native UDP flow. Games first meet
// through a TURN/STUN relay and then try peer-to-peer UDP; on the native side
// channel the upstream server would relay those datagrams too. The machine
// notices relay activity, follows each peer that later datagrams go to as a
// candidate, and when a candidate gets no answer on the native path it either
// probes a direct path (policy "low_ping") or drops the peer's datagrams for a
// while, so that the game falls back to its relay.
//
// Everything runs inside the native flow's task: no locks. Time comes from
// the injected clock; direct sends go through the injected sender.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"
#include "velt/client/game/udp_flow_error.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client::game {

enum class GameP2pCandidateState : std::uint8_t {
  Pending = 0,
  NativeOk = 1,
  NativeNoReply = 2,
  DirectProbing = 3,
  DirectOk = 4,
  SuppressedToForceTurn = 5,
};

// "Pending", "NativeOk", "NativeNoReply", "DirectProbing", "DirectOk",
// "SuppressedToForceTurn".
std::string_view candidate_state_name(GameP2pCandidateState state);

struct GameP2pCandidate {
  base::Clock::TimePoint first_send{};
  std::optional<base::Clock::TimePoint> direct_start;
  std::optional<base::Clock::TimePoint> suppress_until;
  std::uint32_t native_packets = 0;
  std::uint32_t direct_packets = 0;
  GameP2pCandidateState state = GameP2pCandidateState::Pending;
};

// A `Pending` candidate with at least `packets` native sends and at least
// `timeout` since its first send (none when that lies in the future).
bool no_reply_expired(const GameP2pCandidate& candidate, std::uint32_t packets, std::chrono::milliseconds timeout,
                      base::Clock::TimePoint now);

struct GameP2pSettings {
  GameP2pFallbackPolicy policy = GameP2pFallbackPolicy::Balanced;
  std::uint32_t no_reply_packets = 3;                // N
  std::chrono::milliseconds no_reply_timeout{2500};  // T
  std::chrono::seconds suppress_ttl{60};             // TTL

  static GameP2pSettings from(const RuntimeConfig& config);
};

// Each saturates at its maximum.
struct GameP2pCounters {
  std::uint64_t relay_activity = 0;
  std::uint64_t classified = 0;
  std::uint64_t not_classified = 0;
  std::uint64_t native_ok = 0;
  std::uint64_t native_no_reply = 0;
  std::uint64_t direct_attempted = 0;
  std::uint64_t direct_ok = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t direct_failed = 0;

  std::uint64_t sum() const;
  bool operator==(const GameP2pCounters&) const = default;
};

// What the native flow does with one datagram.
enum class GameP2pVerdict : std::uint8_t {
  NativeCounted,  // send natively, then report it with after_native_send
  Native,         // send natively, nothing to report
  SentDirect,     // the machine sent it through the direct path
  Drop,
};

// One datagram of the flow as the machine sees it.
struct GameP2pDatagram {
  const net::TargetAddr& target;
  std::uint16_t port;
  base::ByteSpan payload;
  // The application's source, and its destination as the application sent it.
  asio::ip::udp::endpoint app_source;
  asio::ip::udp::endpoint app_destination;
  // The dispatcher's game flag or a configured game process.
  bool game_flow = false;
  bool discord = false;
};

class GameP2pMachine {
 public:
  // Sends one datagram to the peer through the flow's direct-fallback
  // socket; the failure, whose text the suppression line shows.
  using DirectSender = std::function<asio::awaitable<base::Result<void, TunUdpFlowError>>(
      const asio::ip::udp::endpoint&, base::ByteSpan)>;
  // A keyed warning printed at most once per key per 10 s.
  using KeyedWarn = std::function<void(std::string_view key, std::string_view message)>;

  struct Identity {
    std::uint32_t assoc_id = 0;
    std::uint16_t client_local_port = 0;
    // The native socket's local address, as shown on the NativeOk line.
    std::string native_socket_local;
  };

  static constexpr std::chrono::seconds kSummaryInterval{15};

  GameP2pMachine(Identity identity, GameP2pSettings settings, base::Clock& clock, DirectSender send_direct,
                 KeyedWarn warn);

  // Each datagram at the native path.
  asio::awaitable<GameP2pVerdict> on_datagram(const GameP2pDatagram& datagram);
  // After a successful native send of a datagram judged NativeCounted.
  asio::awaitable<void> after_native_send(const asio::ip::address_v4& address, std::uint16_t port,
                                          base::ByteSpan payload);
  // A reply on the native path from an IPv4 source.
  void on_native_reply(const asio::ip::address_v4& address, std::uint16_t port);
  // A reply on the direct path.
  void on_direct_reply(const asio::ip::address_v4& address, std::uint16_t port);
  // Each tick of the flow's 15 s summary timer.
  void on_summary_tick();
  // Relay activity seen by the flow itself (its first datagram, a reply's
  // source): recorded without counting or writing.
  void note_relay_activity();
  // The flow's first datagram: relay activity when it is relay traffic.
  void on_first_datagram(const net::TargetAddr& target, std::uint16_t port, base::ByteSpan payload);
  // Any reply on the native path: relay activity when it is relay traffic,
  // and a native answer to the candidate of an IPv4 source.
  void on_reply(const net::TargetAddr& source, std::uint16_t port, base::ByteSpan payload);

  const GameP2pCounters& counters() const { return counters_; }
  const GameP2pCandidate* candidate(const asio::ip::address_v4& address, std::uint16_t port) const;

 private:
  using Key = asio::ip::udp::endpoint;

  void announce();
  bool recent_relay_activity(base::Clock::TimePoint now) const;
  std::uint64_t elapsed_ms(const GameP2pCandidate& c, base::Clock::TimePoint now) const;
  std::string head(const Key& peer, GameP2pCandidateState state) const;
  void to_native_no_reply(const Key& peer, GameP2pCandidate& c, base::Clock::TimePoint now);
  void suppress(GameP2pCandidate& c, base::Clock::TimePoint now);
  // A direct send of the candidate's datagram and what follows from it; true
  // when it went out.
  asio::awaitable<bool> probe_direct(const Key& peer, base::ByteSpan payload, bool check_probing_limit);

  Identity id_;
  GameP2pSettings settings_;
  base::Clock& clock_;
  DirectSender send_direct_;
  KeyedWarn warn_;

  std::optional<base::Clock::TimePoint> relay_activity_;
  bool announced_ = false;
  GameP2pCounters counters_;
  base::Clock::TimePoint start_;
  base::Clock::TimePoint last_summary_;
  std::uint64_t last_printed_sum_ = 0;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::unordered_map<Key, GameP2pCandidate, KeyHash> candidates_;  // never shrinks while the flow lives
};

}  // namespace velt::client::game
