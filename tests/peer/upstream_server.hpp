#pragma once
// velt-test-upstream: the server side of the upstream wire protocol, for
// tests and the local demo. It listens on loopback only and, between start()
// and stop(), runs on worker threads of its own: one scheduler per thread,
// each connection on one of them (its streams, optionally, on all of them in
// turn).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include <velt/veil/twxp.hpp>

#include "peer_options.hpp"
#include "test_chain.hpp"

namespace velt::peer {

// What the server saw, for tests to wait on.
struct PeerStats {
  std::uint64_t connections = 0;
  std::uint64_t handshakes_ok = 0;
  std::uint64_t handshakes_failed = 0;
  std::uint64_t auth_accepted = 0;
  std::uint64_t auth_rejected = 0;
  std::uint64_t reality_signals_sent = 0;
  std::string last_auth_error;
  std::string last_handshake_error;
  // After the handshake.
  std::uint64_t client_caps_received = 0;
  std::optional<veil::Caps> last_client_caps;
  std::uint64_t pongs_sent = 0;
  std::uint64_t streams_reset = 0;
  // Stream tasks started, and those that ran to their end; per scheduler
  // index, the stream tasks each one ran.
  std::uint64_t streams_served = 0;
  std::uint64_t streams_finished = 0;
  std::vector<std::uint64_t> streams_by_scheduler;
  std::uint64_t tcp_connects = 0;
  std::uint64_t tcp_refused = 0;
  std::uint64_t udp_associations = 0;
  std::uint64_t datagrams_up = 0;
  std::uint64_t datagrams_down = 0;
  std::uint64_t sessions_ready = 0;
  std::uint64_t sessions_rejected = 0;
  std::string last_session_error;
  std::uint64_t connections_ended = 0;
  // Connections whose records the record layer carried on once libssl's
  // handshake was done.
  std::uint64_t records_handed_over = 0;
  // The native UDP port.
  std::uint64_t native_sessions = 0;
  std::uint64_t native_sessions_ended = 0;  // removed with the end of their session stream
  std::uint64_t native_packets_opened = 0;
  std::uint64_t native_packets_dropped = 0;
  std::string last_native_error;
  std::uint64_t native_keepalives = 0;
  std::uint64_t native_datagrams_up = 0;
  std::uint64_t native_datagrams_down = 0;
  std::uint64_t path_challenges_sent = 0;
  std::uint64_t path_responses_ok = 0;
  // Legacy sealed datagrams ("TWLD1", a key per accepted UUID).
  std::uint64_t legacy_packets_opened = 0;
  std::uint64_t legacy_packets_dropped = 0;
  std::uint64_t legacy_datagrams_up = 0;
  std::uint64_t legacy_datagrams_down = 0;
  std::uint64_t legacy_keepalives = 0;
};

class TestUpstream {
 public:
  explicit TestUpstream(PeerOptions options);
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  // Binds the listener and starts serving. Throws std::runtime_error when the
  // address is not loopback or cannot be bound.
  void start();
  // Stops serving and closes every connection; idempotent.
  void stop();

  // Worker threads the server runs (the options' `threads`, or one per core,
  // at most kMaxDefaultThreads).
  std::size_t thread_count() const;
  static constexpr std::size_t kMaxDefaultThreads = 8;

  std::uint16_t port() const { return port_; }
  // The native UDP port (the TCP port's number unless configured otherwise).
  std::uint16_t udp_port() const { return udp_port_; }
  const PeerOptions& options() const { return options_; }
  // The chain the server presents (its authority is what clients trust).
  const TestChain& chain() const { return chain_; }
  // The public half of the reality key, as clients configure it.
  std::array<std::uint8_t, 32> reality_public_key() const;

  PeerStats stats() const;
  // Waits until `done(stats)` holds or the limit passes; true when it held.
  bool wait_for(const std::function<bool(const PeerStats&)>& done,
                std::chrono::milliseconds limit) const;

  // Counters are updated through this from the connection tasks (any thread).
  void update(const std::function<void(PeerStats&)>& change);

  struct Impl;

 private:

  PeerOptions options_;
  TestChain chain_;         // what clients are told to trust
  TestChain served_chain_;  // what the server presents
  std::uint16_t port_ = 0;
  std::uint16_t udp_port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  PeerStats stats_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velt::peer
