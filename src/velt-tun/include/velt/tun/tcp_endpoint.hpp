#pragma once
// The adapter-side TCP endpoint: for each captured connection the client
// plays the remote peer. One task per connection answers the SYN, delivers
// the application's bytes in order (segments beyond a gap wait in a small,
// bounded hold until the gap is filled; each gap gets at most three
// duplicate ACKs), cuts the flow's bytes into segments within the
// application's window, and closes with FIN or RST. Passive open only; no
// SACK, timestamps or congestion control. The window we advertise is the
// room left in the flow's channel, at most 65535 in our scale (our shift:
// the application's, at most 8), so an application whose bytes the tunnel
// cannot take yet waits instead of sending what would be dropped; once the
// flow has read half the channel after a short window, an ACK opens it
// again.
//
// Sending follows the application's window exactly: the SYN's window as it
// stands (a SYN's window is never scaled) until the first ACK after the
// handshake, every later one shifted by the application's own shift. Nothing is sent beyond it; a zero window is
// probed on the persist timer with a segment below the window (an old
// sequence number), which the application answers with its window.
//
// Retransmission is a TCP sender's: one timer per connection, its timeout
// computed from measured round trips (of segments sent once) and doubled on
// each expiry until the next ACK of new data; the third pure duplicate ACK (no data,
// no change of window, data outstanding) resends the oldest segment and
// starts recovery, in which each partial ACK resends the next hole at once
// until everything sent before recovery began is acknowledged. A timeout
// starts the same recovery.
//
// Memory is bounded each way: the application's bytes wait in a chunk
// channel of kChunkChannelLimit bytes (beyond it payloads are dropped
// unacknowledged), bytes beyond a gap wait in the hold only while they fit
// in what the channel has left and within kMaxHeldSegments and
// kMaxHeldBytes, the flow's writes wait while their channel is full, and at
// most 16 MiB are unacknowledged. A segment's payload is a share of the
// flow's chunk it was cut from (no copy), so a chunk stays until its last
// segment is acknowledged.
//
// After the application's FIN the task keeps processing ACKs and
// retransmitting until its own direction has finished too (its FIN
// acknowledged), so a half-closed application still gets the whole
// response. A reset, sent or received, ends both directions at once: the
// flow's reads and writes fail with connection_reset, nothing is sent
// again, and the task lets go after the linger.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/clock.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt/tun/packet.hpp"

namespace velt::tun {

// One captured segment on its way from the connection table to the
// connection's task.
struct TcpSegmentIn {
  ByteRun payload;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t window = 0;  // as carried in the header (unscaled)
  std::uint8_t flags = 0;
};

using TcpSegmentQueue = base::BoundedQueue<TcpSegmentIn>;
// Segments queued towards one connection's task; beyond it they are
// dropped (the application sends them again).
inline constexpr std::size_t kSegmentChannelCapacity = 8192;

// The hold for the application's segments beyond a gap, per connection:
// without it a sender that cannot learn which segments arrived (no SACK)
// has to send everything after each loss again. A segment that does not fit
// is dropped, as without a hold.
inline constexpr std::size_t kMaxHeldSegments = 4096;
inline constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;

// The largest usable send window, whatever the application advertises.
inline constexpr std::uint64_t kMaxSendWindow = 0x1000000;

struct TcpTimings {
  // Time for the ACK that completes the handshake (restarted by any other
  // segment).
  base::Clock::Duration handshake = std::chrono::seconds(10);
  // Retransmission timeout before the first round trip is measured, and
  // its bounds.
  base::Clock::Duration rto_initial = std::chrono::seconds(1);
  base::Clock::Duration rto_min = std::chrono::milliseconds(200);
  base::Clock::Duration rto_max = std::chrono::seconds(60);
  // Wait after both directions have ended, before the task lets go.
  base::Clock::Duration linger = std::chrono::milliseconds(200);
};

// Counts shared by the endpoints of one table.
struct TcpCounters {
  std::atomic<std::uint64_t> connections{0};          // handshakes answered
  std::atomic<std::int64_t> tasks{0};                 // connection tasks running now
  std::atomic<std::uint64_t> retransmissions{0};      // segments sent again (any cause)
  std::atomic<std::uint64_t> fast_retransmissions{0}; // of them, on the third duplicate ACK
  std::atomic<std::uint64_t> recovery_retransmissions{0}; // of them, on a partial ACK in recovery
  std::atomic<std::uint64_t> timeouts{0};             // retransmission timer expiries
  std::atomic<std::uint64_t> window_probes{0};        // zero-window probes sent
  std::atomic<std::uint64_t> payloads_held_back{0};   // payloads dropped: the flow's channel was full
  std::atomic<std::uint64_t> out_of_order_held{0};    // segments beyond a gap kept in the hold
  std::atomic<std::uint64_t> out_of_order_dropped{0}; // segments beyond a gap that did not fit
  std::atomic<std::uint64_t> zero_windows{0};         // ACKs seen that advertised a zero window
  std::atomic<std::uint64_t> window_updates{0};       // ACKs sent to open our window again
  std::atomic<std::uint64_t> syns_unanswered{0};      // SYNs left for the application to send again:
                                                      // too many connections waited for their way out
};

// What the connection table fixes when it starts a connection.
struct TcpConnectionParams {
  std::uint32_t isn = 0;            // our initial sequence number
  std::uint32_t rcv_nxt = 0;        // the application's initial sequence number + 1
  std::uint32_t app_address = 0;    // the application's address and port (source of its SYN)
  std::uint16_t app_port = 0;
  std::uint32_t remote_address = 0; // the address and port it connected to
  std::uint16_t remote_port = 0;
  std::uint16_t mss = 536;          // agreed MSS
  std::uint8_t ws = 0;              // the shift we offer (the application's, at most 8; 0: none offered)
  std::uint8_t peer_ws = 0;         // the application's own shift (at most 14; 0 when it offered none)
  std::uint16_t syn_window = 0xFFFF;  // the window of the application's SYN (never scaled)
  // The segments' TCP checksums are left partial (the pseudo-header's sum)
  // for the adapter to complete.
  bool checksum_partial = false;
};

// The task of one connection. `clock` must outlive it; `counters` may be
// empty.
asio::awaitable<void> run_tun_tcp_connection(PacketSender lane, TcpSegmentQueue::Receiver segments,
                                             std::shared_ptr<std::atomic<bool>> reset, ChunkTaker from_flow,
                                             ChunkPusher to_flow, TcpConnectionParams params, base::Clock& clock,
                                             TcpTimings timings, std::shared_ptr<TcpCounters> counters);

// Puts a packet on `lane`: at once when there is room, else after
// waiting for room; dropped when the queue is closed.
asio::awaitable<void> send_segment(PacketSender& lane, TunPacket packet);

}  // namespace velt::tun
