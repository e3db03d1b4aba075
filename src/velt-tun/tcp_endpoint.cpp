#include "velt/tun/tcp_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/signal.hpp"
#include "velt/tun/tcp_segment.hpp"

namespace velt::tun {

asio::awaitable<void> send_segment(PacketSender& lane, TunPacket packet) {
  auto offered = lane.try_send_keep(std::move(packet));
  if (offered) co_return;
  auto [why, kept] = std::move(offered).error();
  if (why == base::TrySendError::Closed) co_return;
  auto [ec] = co_await lane.async_send(std::move(kept), asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;  // closed meanwhile: dropped
}

namespace {

using asio::experimental::as_tuple;
using Clock = base::Clock;

// Duplicate ACKs sent for segments beyond one gap.
constexpr std::uint8_t kGapAcks = 3;
// Pure duplicate ACKs that start a fast retransmission.
constexpr std::uint8_t kDuplicateAckThreshold = 3;
// Segments handled in a row before the task suspends, and the bytes the
// flow may have left to read for the task to go on with the next.
constexpr std::size_t kSegmentsPerTurn = 64;
constexpr std::size_t kBacklogPerTurn = 64 * 1024;
// The clock's granularity in the retransmission timeout.
constexpr Clock::Duration kTimerGranularity = std::chrono::milliseconds(1);

// A run of the application's bytes beyond a gap.
struct Held {
  std::uint32_t seq;
  ByteRun data;
  std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
};

// A segment sent and not yet acknowledged: its packet (sent again as it is),
// the sequence number just after it (after the FIN for a FIN), when it was
// first sent and whether it was sent again since.
struct Unacked {
  TunPacket packet;
  std::uint32_t end_seq;
  Clock::TimePoint sent_at;
  bool resent = false;
};

// The retransmission timeout from measured round trips: smoothed round trip
// plus four times its variation, within the bounds (RFC 6298); doubled on
// each expiry until the next measurement or the next acknowledgement of new
// data. (Without SACK or timestamps a long recovery gives no measurement:
// every ACK that moves covers a segment sent again. Progress shows the path
// works, so the backoff ends there, not only at the next measurement.)
class RetransmissionTimeout {
 public:
  explicit RetransmissionTimeout(const TcpTimings& t)
      : min_(t.rto_min), max_(t.rto_max), rto_(std::clamp(t.rto_initial, t.rto_min, t.rto_max)) {}

  void measured(Clock::Duration r) {
    r = std::max(r, Clock::Duration::zero());
    if (!measured_) {
      srtt_ = r;
      rttvar_ = r / 2;
      measured_ = true;
    } else {
      const Clock::Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (3 * rttvar_ + diff) / 4;
      srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ = std::clamp(srtt_ + std::max(kTimerGranularity, 4 * rttvar_), min_, max_);
    backed_off_ = rto_;
  }
  void back_off() { backed_off_ = std::min(backed_off_ * 2, max_); }
  void progressed() { backed_off_ = rto_; }
  Clock::Duration get() const { return backed_off_; }
  Clock::Duration max() const { return max_; }

 private:
  Clock::Duration min_;
  Clock::Duration max_;
  Clock::Duration rto_;
  Clock::Duration backed_off_ = rto_;
  Clock::Duration srtt_{};
  Clock::Duration rttvar_{};
  bool measured_ = false;
};

// One connection. All its tasks run on the connection's strand, so the
// state needs no lock; it is consistent at every suspension point.
class TcpEndpoint {
 public:
  TcpEndpoint(PacketSender lane, TcpSegmentQueue::Receiver segments, std::shared_ptr<std::atomic<bool>> reset,
              ChunkTaker from_flow, ChunkPusher to_flow, TcpConnectionParams params, Clock& clock,
              TcpTimings timings, std::shared_ptr<TcpCounters> counters)
      : lane_(std::move(lane)),
        segments_(std::move(segments)),
        reset_(std::move(reset)),
        from_flow_(std::move(from_flow)),
        to_flow_(std::move(to_flow)),
        p_(params),
        builder_(p_.remote_address, p_.remote_port, p_.app_address, p_.app_port, p_.checksum_partial),
        clock_(clock),
        timings_(timings),
        rto_(timings_),
        counters_(std::move(counters)) {
    std::tie(window_tx_, window_rx_) = base::Signal::create();
    std::tie(timer_tx_, timer_rx_) = base::Signal::create();
    std::tie(short_tx_, short_rx_) = base::Signal::create();
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    snd_una_ = snd_nxt_ = p_.isn + 1;
    rcv_nxt_ = p_.rcv_nxt;
    recover_ = p_.isn;
    // The SYN's window as it stands: a SYN's window is never scaled.
    peer_window_ = max_peer_window_ = p_.syn_window;
    snd_wl1_ = p_.rcv_nxt - 1;
    snd_wl2_ = p_.isn;
    // The SYN|ACK's window is the whole field, unscaled.
    rcv_adv_ = rcv_nxt_ + kAdvertisedWindow;
    if (!co_await handshake()) co_return;
    if (counters_) counters_->connections.fetch_add(1, std::memory_order_relaxed);
    co_await (inbound() && outbound() && timer() && window_updates());
    co_await clock_.sleep_for(timings_.linger);
  }

 private:
  enum class Timer : std::uint8_t { Off, Retransmit, Persist };

  TunPacket build(std::uint32_t seq, std::uint8_t flags, std::uint16_t window, base::ByteSpan payload = {},
                  std::optional<std::uint16_t> mss = std::nullopt, std::optional<std::uint8_t> ws = std::nullopt) {
    return TunPacket::build(
        [&](std::vector<std::uint8_t>& out) {
          builder_.build_into(out, seq, rcv_nxt_, flags, window, payload, mss, ws);
        },
        p_.checksum_partial);
  }

  // A data segment whose payload stays in the flow's chunk it was cut from
  // (the packet shares that buffer): no payload byte is copied to build it.
  TunPacket build_data(std::uint32_t seq, std::uint8_t flags, std::uint16_t window, const ByteRun& chunk,
                       base::ByteSpan payload) {
    return TunPacket::build_with_tail(
        [&](std::vector<std::uint8_t>& out) {
          builder_.build_headers_into(out, seq, rcv_nxt_, flags, window, payload);
        },
        p_.checksum_partial, chunk.owner(), payload);
  }

  asio::awaitable<void> send(TunPacket packet) { co_await send_segment(lane_, std::move(packet)); }

  asio::awaitable<void> send_ack() {
    ack_due_ = false;
    co_await send(build(snd_nxt_, kTcpAck, window_field()));
  }

  // The largest window we offer: 0xFFFF in our scale, at most the flow's
  // channel.
  std::uint64_t largest_window() const {
    return std::min<std::uint64_t>(std::uint64_t{kAdvertisedWindow} << p_.ws, to_flow_.limit());
  }

  // The window field of the next segment: the room left in the flow's
  // channel in our scale, so that the application sends only what the
  // channel takes (a full channel would drop it). The right edge does not
  // move back: each byte taken in order takes one byte of room. A
  // duplicate ACK repeats the field of the ACK before it (the room can
  // only have grown while nothing arrived in order), since the application
  // counts an ACK that changes the window as no duplicate. A window below
  // half the largest wakes the task that opens it again.
  std::uint16_t window_field(bool duplicate = false) {
    if (app_fin_) return kAdvertisedWindow;
    if (duplicate && last_window_rcv_nxt_ == rcv_nxt_) return last_window_;
    const std::uint64_t room = std::min<std::uint64_t>(to_flow_.window_room(), largest_window());
    const auto field = static_cast<std::uint16_t>(std::min<std::uint64_t>(room >> p_.ws, kAdvertisedWindow));
    last_window_ = field;
    last_window_rcv_nxt_ = rcv_nxt_;
    const std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>(std::uint64_t{field} << p_.ws);
    if (seq_lt(rcv_adv_, edge)) rcv_adv_ = edge;
    if ((std::uint64_t{field} << p_.ws) < largest_window() / 2 && !window_short_) {
      window_short_ = true;
      short_tx_.notify();
    }
    return field;
  }

  // A window update once the flow has read enough: after an ACK that
  // offered less than half the largest window, one more ACK as soon as
  // half of it is free again (the application would otherwise wait for
  // its persist timer on a closed window).
  asio::awaitable<void> window_updates() {
    for (;;) {
      auto [ec, woken] = co_await short_rx_.async_wait(as_tuple(asio::use_awaitable));
      if (ec || !woken || closed_ || app_fin_) co_return;
      auto [room_ec, room] = co_await to_flow_.async_wait_room(largest_window() / 2, as_tuple(asio::use_awaitable));
      (void)room;
      window_short_ = false;
      if (room_ec || closed_ || app_fin_ || inbound_done_) co_return;
      count(&TcpCounters::window_updates);
      co_await send_ack();
    }
  }

  // SYN|ACK, then the first segment with ACK set and SYN and RST clear. The
  // application's SYN sent again (our SYN|ACK was lost or late) gets the
  // same SYN|ACK again, so both ends keep one initial sequence number. The
  // round trip of a SYN|ACK sent once is the first measurement. The
  // completing ACK's window is not taken: the SYN's stands until the next
  // ACK.
  asio::awaitable<bool> handshake() {
    std::optional<std::uint8_t> ws;
    if (p_.ws != 0) ws = p_.ws;
    // A SYN's window is never scaled: the whole field.
    const TunPacket syn_ack = build(p_.isn, kTcpSyn | kTcpAck, kAdvertisedWindow, {}, p_.mss, ws);
    const Clock::TimePoint sent_at = clock_.now();
    bool sent_again = false;
    co_await send(syn_ack);
    for (;;) {
      auto [ec, r] = co_await segments_.async_receive_for(clock_, timings_.handshake, as_tuple(asio::use_awaitable));
      if (ec || r.status != base::ReceiveStatus::Item) co_return false;
      const std::uint8_t flags = r.item->flags;
      if (flags & kTcpRst) co_return false;
      if ((flags & kTcpAck) && !(flags & kTcpSyn)) {
        if (!sent_again) rto_.measured(clock_.now() - sent_at);
        co_return true;
      }
      if (is_repeated_syn(*r.item)) {
        sent_again = true;
        co_await send(syn_ack);
      }
    }
  }

  bool is_repeated_syn(const TcpSegmentIn& seg) const {
    return (seg.flags & kTcpSyn) && !(seg.flags & kTcpAck) && seg.seq + 1 == p_.rcv_nxt;
  }

  // Both directions are over in order: the application's FIN has arrived
  // and ours is acknowledged.
  bool finished() const { return app_fin_ && fin_sent_ && snd_una_ == snd_nxt_; }

  // The connection is reset (an RST either way, or the table let it go):
  // both directions end at once. The flow's reads and writes fail with
  // connection_reset, nothing is sent again, and every half of the task
  // ends: the inbound half's wait for segments, the outbound half's for
  // the flow or the window, and the timer.
  void end_by_reset() {
    if (closed_) return;
    closed_ = true;
    to_flow_.reset();
    from_flow_.reset();
    rtx_.clear();
    held_.clear();
    held_bytes_ = 0;
    timer_ = Timer::Off;
    segments_.close();
    window_changed();
    poke_timer();
  }

  void window_changed() { window_tx_.notify(); }
  void poke_timer() { timer_tx_.notify(); }

  void count(std::atomic<std::uint64_t> TcpCounters::*counter) {
    if (counters_) (counters_.get()->*counter).fetch_add(1, std::memory_order_relaxed);
  }

  // Application to flow: segments until both directions are over.
  asio::awaitable<void> inbound() {
    while (!closed_ && !finished()) {
      auto [ec, seg] = co_await segments_.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !seg) {
        // The table let the connection go (a new SYN for its addresses, or
        // the adapter closing): as good as a reset.
        end_by_reset();
        break;
      }
      co_await on_segment(std::move(*seg));
      // Take what else is queued without suspending in between, up to
      // kSegmentsPerTurn and while the flow has at most kBacklogPerTurn
      // bytes left to read; the in-order data of the batch is acknowledged
      // once, after it. The next receive lets the flow's task (on the same
      // strand) read what the batch delivered, so a flow that reads in
      // small pieces keeps up.
      for (std::size_t taken = 1;
           taken < kSegmentsPerTurn && to_flow_.queued() <= kBacklogPerTurn && !closed_ && !finished(); ++taken) {
        auto more = segments_.try_receive();
        if (!more) break;
        co_await on_segment(std::move(*more));
      }
      if (ack_due_ && !closed_) co_await send_ack();
    }
    inbound_done_ = true;
    timer_ = Timer::Off;
    poke_timer();
    short_tx_.reset();  // the window task ends
  }

  // Whether `seg` lies where the application may send now: not wholly
  // before rcv_nxt_ (a zero-length segment at rcv_nxt_ - 1 is the form of a
  // zero-window probe) and not beginning beyond the right edge of the
  // window we offered. A segment that begins right at the edge still counts
  // (as the application's kernel counts ours): it carries the ACKs of an
  // application whose whole flight was lost or held back.
  bool acceptable(const TcpSegmentIn& seg) const {
    if (seq_lt(rcv_adv_, seg.seq)) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size()) + ((seg.flags & kTcpFin) ? 1u : 0u);
    if (len == 0) return seq_le(rcv_nxt_, seg.seq);
    return seq_lt(rcv_nxt_, seg.seq + len);
  }

  asio::awaitable<void> on_segment(TcpSegmentIn seg) {
    if (closed_) co_return;
    // The handshake is over: a late copy of the application's SYN says
    // nothing new.
    if (is_repeated_syn(seg)) co_return;
    if (!acceptable(seg)) {
      // Neither its ACK nor its window is taken: an old or stray segment
      // must not move what the application allows us to send. It is
      // answered at once with an ACK that carries our window as it stands
      // now (the application probes a closed window this way and reopens
      // on the answer), unless it is a reset, which is dropped.
      if (!(seg.flags & kTcpRst)) co_await send_ack();
      co_return;
    }
    if (seg.flags & kTcpRst) {
      end_by_reset();
      co_return;
    }
    // A zero-length segment at the edge of the closed window we offered is
    // a probe as well: it gets the window as it stands now.
    if (seg.payload.empty() && !(seg.flags & kTcpFin) && seg.seq == rcv_nxt_ && last_window_ == 0 &&
        last_window_rcv_nxt_ == rcv_nxt_) {
      ack_due_ = true;
    }
    if (seg.flags & kTcpAck) {
      std::optional<TunPacket> again = on_ack(seg);
      window_changed();
      if (again) co_await send(std::move(*again));
      if (closed_) co_return;
    }
    const auto len = static_cast<std::uint32_t>(seg.payload.size());
    if (len > 0) co_await on_payload(seg, len);
    if (closed_) co_return;
    if (seg.flags & kTcpFin) {
      // The data's own ACK comes before the FIN's.
      if (ack_due_) co_await send_ack();
      const std::uint32_t fin_seq = seg.seq + len;
      if (!app_fin_ && seq_lt(rcv_nxt_, fin_seq)) {
        // Beyond a gap: taken once every byte before it has arrived. One
        // that carries data was answered with its data.
        if (!held_fin_ && within_window(fin_seq)) held_fin_ = fin_seq;
        if (len == 0) co_await gap_ack();
        co_return;
      }
      if (!app_fin_ && fin_seq == rcv_nxt_) take_fin();
      co_await send_ack();
    }
  }

  // The application's FIN is in order: the flow reads end of stream.
  void take_fin() {
    ++rcv_nxt_;
    app_fin_ = true;
    to_flow_.close();
    held_.clear();
    held_bytes_ = 0;
    held_fin_.reset();
  }

  // A duplicate ACK for a segment beyond the gap. Three tell the
  // application to send the missing segment again; more would only flood
  // it while the rest of its flight arrives.
  asio::awaitable<void> gap_ack() {
    if (gap_acks_ >= kGapAcks) co_return;
    ++gap_acks_;
    ack_due_ = false;
    co_await send(build(snd_nxt_, kTcpAck, window_field(true)));
  }

  // Whether `end` lies within the window we advertise.
  bool within_window(std::uint32_t end) const {
    return static_cast<std::uint32_t>(end - rcv_nxt_) <= (std::uint64_t{kAdvertisedWindow} << p_.ws);
  }

  // Keeps the bytes of a segment beyond the gap that no held run has yet,
  // when they fit: within the window, kMaxHeldSegments runs, kMaxHeldBytes
  // and the room left in the flow's channel (so that the hold counts
  // against the channel's bound). Otherwise the segment is dropped.
  void hold(std::uint32_t seq, ByteRun data) {
    const std::uint32_t end = seq + static_cast<std::uint32_t>(data.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    std::size_t fresh = 0;
    std::uint32_t from = seq;
    // Runs are disjoint and in order: skip those that end before `seq`.
    auto first = std::partition_point(held_.begin(), held_.end(), [seq](const Held& h) { return seq_le(h.end(), seq); });
    for (auto it = first; it != held_.end(); ++it) {
      const Held& h = *it;
      if (seq_le(end, h.seq)) break;
      if (seq_lt(from, h.seq)) {
        pieces.emplace_back(from, h.seq);
        fresh += h.seq - from;
      }
      if (seq_lt(from, h.end())) from = h.end();
    }
    if (seq_lt(from, end)) {
      pieces.emplace_back(from, end);
      fresh += end - from;
    }
    if (pieces.empty()) return;  // held already
    const bool fits = within_window(end) && held_.size() + pieces.size() <= kMaxHeldSegments &&
                      held_bytes_ + fresh <= std::min(kMaxHeldBytes, to_flow_.room());
    if (!fits) {
      if (counters_) counters_->out_of_order_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (counters_) counters_->out_of_order_held.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [a, b] : pieces) {
      Held run{a, {}};
      if (a == seq && b == end) {
        run.data = std::move(data);
      } else {
        run.data = data.sub(a - seq, b - a);
      }
      const std::uint32_t start = a;
      auto at = std::partition_point(held_.begin(), held_.end(), [start](const Held& h) { return seq_lt(h.seq, start); });
      held_.insert(at, std::move(run));
    }
    held_bytes_ += fresh;
  }

  // Hands the flow the held runs that the in-order bytes have reached (a
  // run partly covered already is cut); a run the flow's channel has no
  // room for stays held. Then a held FIN that is now in order is taken.
  void release_held() {
    while (!held_.empty() && seq_le(held_.front().seq, rcv_nxt_)) {
      Held& h = held_.front();
      const std::size_t cut = std::min<std::size_t>(rcv_nxt_ - h.seq, h.data.size());
      if (cut > 0) {
        h.data.drop_front(cut);
        h.seq += static_cast<std::uint32_t>(cut);
        held_bytes_ -= cut;
      }
      const std::size_t n = h.data.size();
      if (n > 0) {
        if (to_flow_.try_push(std::move(h.data)) == ChunkPush::Full) break;
        rcv_nxt_ += static_cast<std::uint32_t>(n);
        held_bytes_ -= n;
      }
      held_.pop_front();
    }
    if (held_fin_ && !app_fin_) {
      if (*held_fin_ == rcv_nxt_) {
        take_fin();
      } else if (seq_lt(*held_fin_, rcv_nxt_)) {
        held_fin_.reset();
      }
    }
  }

  asio::awaitable<void> on_payload(TcpSegmentIn& seg, std::uint32_t len) {
    const auto d = static_cast<std::int32_t>(rcv_nxt_ - seg.seq);
    if (d < 0 && !app_fin_) {
      hold(seg.seq, std::move(seg.payload));
      co_await gap_ack();
      co_return;
    }
    if (d < 0 || static_cast<std::uint32_t>(d) >= len || app_fin_) {
      // Nothing new: acknowledge what we have.
      co_await send_ack();
      co_return;
    }
    ByteRun fresh = d == 0 ? std::move(seg.payload) : seg.payload.sub(static_cast<std::size_t>(d), len - static_cast<std::uint32_t>(d));
    const auto n = static_cast<std::uint32_t>(fresh.size());
    if (to_flow_.try_push(std::move(fresh)) == ChunkPush::Full) {
      // The flow is behind by a whole channel: hold the bytes back by not
      // acknowledging them; the application sends them again.
      if (counters_) counters_->payloads_held_back.fetch_add(1, std::memory_order_relaxed);
      seg.flags &= static_cast<std::uint8_t>(~kTcpFin);
    } else {
      // Queued, or the flow no longer reads: either way the bytes are taken.
      // Their ACK goes out once the segments queued with this one are
      // handled (or sooner, with any other ACK).
      rcv_nxt_ += n;
      gap_acks_ = 0;
      release_held();
      ack_due_ = true;
      co_return;
    }
    co_await send_ack();
  }

  // The window of `seg`, in the application's scale, unless an older
  // segment than the one that last set it (by sequence number, then
  // acknowledgement number) carries it.
  void take_window(const TcpSegmentIn& seg) {
    if (!(seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack)))) return;
    peer_window_ = std::uint64_t{seg.window} << p_.peer_ws;
    max_peer_window_ = std::max(max_peer_window_, peer_window_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (seg.window == 0 && counters_) counters_->zero_windows.fetch_add(1, std::memory_order_relaxed);
  }

  // An acknowledgement: the window, the bytes it acknowledges and, for a
  // pure duplicate, the count towards a fast retransmission. Returns the
  // packet to send again, if any.
  std::optional<TunPacket> on_ack(const TcpSegmentIn& seg) {
    const std::uint32_t ack = seg.ack;
    if (seq_lt(snd_nxt_, ack) || seq_lt(ack, snd_una_)) return std::nullopt;  // not for anything we sent, or old
    // A pure duplicate: no data, no SYN or FIN, nothing new acknowledged,
    // data outstanding and the window unchanged. Anything else (data of the
    // application's own, a window update) says nothing about a loss.
    const bool duplicate = ack == snd_una_ && !rtx_.empty() && seg.payload.empty() &&
                           !(seg.flags & (kTcpSyn | kTcpFin)) &&
                           (std::uint64_t{seg.window} << p_.peer_ws) == peer_window_;
    take_window(seg);
    if (seq_lt(snd_una_, ack)) return on_new_ack(ack);
    if (!duplicate) return std::nullopt;
    if (dup_acks_ < 255) ++dup_acks_;
    // The third starts recovery, unless a recovery is under way or what was
    // sent before the last one began is not all acknowledged yet.
    if (dup_acks_ != kDuplicateAckThreshold || in_recovery_ || !seq_le(recover_, ack)) return std::nullopt;
    in_recovery_ = true;
    recover_ = snd_nxt_;
    count(&TcpCounters::fast_retransmissions);
    return resend_front();
  }

  // `ack` acknowledges new bytes. When every segment it acknowledges was
  // sent once, the latest of them gives a round trip. One sent twice gives
  // none (whichever copy the ACK answers is unknown), nor do the others an
  // ACK after a filled hole covers: they waited for the hole, not for the
  // application.
  std::optional<TunPacket> on_new_ack(std::uint32_t ack) {
    snd_una_ = ack;
    dup_acks_ = 0;
    std::optional<Clock::TimePoint> latest;
    bool resent = false;
    while (!rtx_.empty() && seq_le(rtx_.front().end_seq, ack)) {
      resent = resent || rtx_.front().resent;
      latest = rtx_.front().sent_at;
      rtx_.pop_front();
    }
    const Clock::TimePoint now = clock_.now();
    rto_.progressed();
    if (latest && !resent) rto_.measured(now - *latest);
    if (rtx_.empty()) {
      if (timer_ == Timer::Retransmit) timer_ = Timer::Off;
    } else {
      arm(Timer::Retransmit, now + rto_.get());
    }
    if (!in_recovery_) return std::nullopt;
    if (seq_le(recover_, ack)) {
      in_recovery_ = false;  // everything sent before recovery began has arrived
      return std::nullopt;
    }
    // A partial acknowledgement: the next hole is the oldest segment left.
    if (rtx_.empty()) return std::nullopt;
    count(&TcpCounters::recovery_retransmissions);
    return resend_front();
  }

  // The oldest unacknowledged segment, to be sent again.
  TunPacket resend_front() {
    rtx_.front().resent = true;
    count(&TcpCounters::retransmissions);
    return rtx_.front().packet;
  }

  // The timer's next expiry; the timer task is woken when it waits for a
  // later one (or for none). A later expiry than the one it waits for is
  // taken when that one comes.
  void arm(Timer kind, Clock::TimePoint at) {
    timer_ = kind;
    timer_at_ = at;
    if (!timer_waits_until_ || at < *timer_waits_until_) poke_timer();
  }

  // The retransmission and persist timer, until the inbound half ends.
  asio::awaitable<void> timer() {
    while (!inbound_done_) {
      if (timer_ == Timer::Off) {
        timer_waits_until_.reset();
        auto [ec, woken] = co_await timer_rx_.async_wait(as_tuple(asio::use_awaitable));
        if (ec || !woken) co_return;
        continue;
      }
      timer_waits_until_ = timer_at_;
      auto [ec, r] = co_await timer_rx_.async_wait_until(clock_, timer_at_, as_tuple(asio::use_awaitable));
      timer_waits_until_.reset();
      if (ec || r == base::SignalStatus::Ended) co_return;
      if (r == base::SignalStatus::TimedOut) co_await on_timer();
    }
  }

  asio::awaitable<void> on_timer() {
    const Clock::TimePoint now = clock_.now();
    if (closed_ || timer_ == Timer::Off || now < timer_at_) co_return;
    if (timer_ == Timer::Retransmit) {
      if (rtx_.empty()) {
        timer_ = Timer::Off;
        co_return;
      }
      // The oldest segment again, with twice the timeout; what follows it
      // is recovered hole by hole as the partial ACKs come.
      count(&TcpCounters::timeouts);
      rto_.back_off();
      in_recovery_ = true;
      recover_ = snd_nxt_;
      dup_acks_ = 0;
      arm(Timer::Retransmit, now + rto_.get());
      co_await send(resend_front());
      co_return;
    }
    // Persist: the window is closed with nothing outstanding. A segment
    // below the window (one byte before the oldest unacknowledged) is not
    // acceptable to the application, which answers it with an ACK that
    // carries its window.
    if (!rtx_.empty() || !waiting_for_window_) {
      timer_ = Timer::Off;
      co_return;
    }
    count(&TcpCounters::window_probes);
    persist_interval_ = std::min(persist_interval_ * 2, rto_.max());
    arm(Timer::Persist, now + persist_interval_);
    co_await send(build(snd_una_ - 1, kTcpAck, window_field()));
  }

  // The bytes of the next segment that the window lets go now, of `want`
  // waiting: a whole segment when it fits; less only when nothing is
  // outstanding or at least half the largest window the application has
  // offered is open (so the window is not used up in slivers); else none.
  std::size_t sendable(std::size_t want) const {
    const std::uint64_t outstanding = static_cast<std::uint32_t>(snd_nxt_ - snd_una_);
    const std::uint64_t window = std::min(peer_window_, kMaxSendWindow);
    if (outstanding >= window) return 0;
    const std::uint64_t room = window - outstanding;
    const std::size_t whole = std::min<std::size_t>(want, p_.mss);
    if (room >= whole) return whole;
    if (rtx_.empty() || room * 2 >= max_peer_window_) return static_cast<std::size_t>(room);
    return 0;
  }

  // Appends a built segment to the retransmission queue and sends it.
  asio::awaitable<void> send_new(TunPacket packet, std::uint32_t length) {
    const Clock::TimePoint now = clock_.now();
    snd_nxt_ += length;
    rtx_.push_back(Unacked{packet, snd_nxt_, now});
    if (timer_ != Timer::Retransmit) arm(Timer::Retransmit, now + rto_.get());
    co_await send(std::move(packet));
  }

  // The flow's bytes on their way into segments: the chunk being cut, how
  // far it is cut, and the rest of a chunk whose start went with the tail
  // before it.
  struct Cut {
    ByteRun chunk;
    std::optional<ByteRun> after;
    std::size_t off = 0;

    std::size_t left() const { return chunk.size() - off; }
    void start(ByteRun next) {
      chunk = std::move(next);
      off = 0;
    }
  };

  // Flow to application: segmentation within the window, then FIN or RST.
  // A chunk's tail shorter than a segment is sent together with the start
  // of the next chunk when that one is queued already, so a steady stream
  // goes in whole segments; PSH marks the segment that empties what the
  // flow has written.
  asio::awaitable<void> outbound() {
    Cut cut;
    for (;;) {
      if (cut.left() == 0) {
        if (cut.after) {
          cut.start(std::move(*cut.after));
          cut.after.reset();
          continue;
        }
        auto [ec, taken] = co_await from_flow_.async_take(as_tuple(asio::use_awaitable));
        if (ec || !taken || closed_) break;
        cut.start(std::move(*taken));
        continue;
      }
      bridge_short_tail(cut);
      if (closed_) co_return;
      const std::size_t n = sendable(cut.left());
      if (n == 0) {
        if (!co_await wait_for_window(cut.left())) co_return;
        // What the flow queued meanwhile may join a short tail.
        continue;
      }
      co_await send_new(cut_segment(cut, n), static_cast<std::uint32_t>(n));
    }
    co_await end_outbound();
  }

  // A tail shorter than a segment takes in as many queued chunks as fill
  // it: the tail and their heads are copied into one new chunk, and the
  // rest of the last chunk taken in waits in `after`.
  void bridge_short_tail(Cut& cut) {
    while (!cut.after && cut.left() < p_.mss) {
      auto more = from_flow_.try_take();
      if (!more || more->empty()) break;
      const std::size_t tail = cut.left();
      const std::size_t head = std::min<std::size_t>(p_.mss - tail, more->size());
      base::Bytes bridge(tail + head);
      std::memcpy(bridge.data(), cut.chunk.data() + cut.off, tail);
      std::memcpy(bridge.data() + tail, more->data(), head);
      more->drop_front(head);
      cut.start(ByteRun(std::move(bridge)));
      if (!more->empty()) cut.after = std::move(*more);
    }
  }

  // Waits until the window lets some of `want` bytes go, arming the persist
  // timer while nothing is outstanding. False once the connection is closed
  // or the wait fails.
  asio::awaitable<bool> wait_for_window(std::size_t want) {
    while (!closed_ && sendable(want) == 0) {
      if (rtx_.empty() && timer_ == Timer::Off) {
        persist_interval_ = rto_.get();
        arm(Timer::Persist, clock_.now() + persist_interval_);
      }
      waiting_for_window_ = true;
      auto [wec, token] = co_await window_rx_.async_wait(as_tuple(asio::use_awaitable));
      waiting_for_window_ = false;
      (void)token;
      if (wec) co_return false;
    }
    co_return !closed_;
  }

  // The segment of the next `n` bytes of `cut`, which moves past them. It
  // carries PSH when it empties what the flow has written: nothing is left
  // of the chunk and no other is queued (one queued now is kept to follow).
  TunPacket cut_segment(Cut& cut, std::size_t n) {
    const base::ByteSpan data = cut.chunk.bytes();
    bool last = cut.off + n == data.size() && !cut.after;
    if (last) {
      if (auto more = from_flow_.try_take(); more && !more->empty()) {
        cut.after = std::move(*more);
        last = false;
      }
    }
    TunPacket packet = build_data(snd_nxt_, last ? (kTcpPsh | kTcpAck) : kTcpAck, window_field(), cut.chunk,
                                  base::ByteSpan(data.data() + cut.off, n));
    cut.off += n;
    return packet;
  }

  // The flow has ended: our FIN, or an RST when the flow was reset.
  asio::awaitable<void> end_outbound() {
    if (closed_) co_return;
    if (reset_ && reset_->load()) {
      // Nothing follows a reset: not a retransmission, not an ACK.
      const TunPacket rst = build(snd_nxt_, kTcpRst | kTcpAck, 0);
      end_by_reset();
      co_await send(rst);
      co_return;
    }
    fin_sent_ = true;
    co_await send_new(build(snd_nxt_, kTcpFin | kTcpAck, window_field()), 1);
  }

  PacketSender lane_;
  TcpSegmentQueue::Receiver segments_;
  std::shared_ptr<std::atomic<bool>> reset_;
  ChunkTaker from_flow_;
  ChunkPusher to_flow_;
  const TcpConnectionParams p_;
  const SegmentBuilder builder_;
  Clock& clock_;
  const TcpTimings timings_;
  RetransmissionTimeout rto_;
  std::shared_ptr<TcpCounters> counters_;
  base::Signal::Notifier window_tx_;
  base::Signal::Listener window_rx_;
  base::Signal::Notifier timer_tx_;
  base::Signal::Listener timer_rx_;
  base::Signal::Notifier short_tx_;
  base::Signal::Listener short_rx_;

  std::deque<Unacked> rtx_;
  std::deque<Held> held_;  // in sequence order, disjoint, all beyond rcv_nxt_
  std::size_t held_bytes_ = 0;
  std::optional<std::uint32_t> held_fin_;  // the application's FIN, beyond a gap
  // The application's window in bytes, the largest it has offered, and the
  // sequence and acknowledgement numbers of the segment that set it.
  std::uint64_t peer_window_ = 0;
  std::uint64_t max_peer_window_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  // The right edge of the window we have offered; it never moves back.
  std::uint32_t rcv_adv_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  // Recovery: under way until `recover_` (snd_nxt_ when it began) is
  // acknowledged.
  std::uint8_t dup_acks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;
  // The one timer: retransmission while data is outstanding, persist while
  // a closed window holds data back.
  Timer timer_ = Timer::Off;
  Clock::TimePoint timer_at_{};
  std::optional<Clock::TimePoint> timer_waits_until_;
  Clock::Duration persist_interval_{};
  bool waiting_for_window_ = false;
  std::uint8_t gap_acks_ = 0;  // duplicate ACKs sent since rcv_nxt_ last moved
  // The window field last advertised and rcv_nxt_ then; whether it was
  // below half the largest window and no update has followed yet.
  std::uint16_t last_window_ = kAdvertisedWindow;
  std::uint32_t last_window_rcv_nxt_ = 0;
  bool window_short_ = false;
  bool ack_due_ = false;  // an ACK owed: for in-order data taken, or to answer a segment
  bool app_fin_ = false;
  bool fin_sent_ = false;
  bool closed_ = false;  // reset, sent or received
  bool inbound_done_ = false;
};

}  // namespace

asio::awaitable<void> run_tun_tcp_connection(PacketSender lane, TcpSegmentQueue::Receiver segments,
                                             std::shared_ptr<std::atomic<bool>> reset, ChunkTaker from_flow,
                                             ChunkPusher to_flow, TcpConnectionParams params, base::Clock& clock,
                                             TcpTimings timings, std::shared_ptr<TcpCounters> counters) {
  // Counted while it runs, however it ends.
  struct Running {
    std::shared_ptr<TcpCounters> counters;
    explicit Running(std::shared_ptr<TcpCounters> c) : counters(std::move(c)) {
      if (counters) counters->tasks.fetch_add(1, std::memory_order_relaxed);
    }
    ~Running() {
      if (counters) counters->tasks.fetch_sub(1, std::memory_order_relaxed);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };
  const Running running(counters);
  TcpEndpoint endpoint(std::move(lane), std::move(segments), std::move(reset), std::move(from_flow),
                       std::move(to_flow), params, clock, timings, std::move(counters));
  co_await endpoint.run();
}

}  // namespace velt::tun
