#include "velt/tun/tcp_endpoint.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/tun/tcp_segment.hpp"

namespace velt::tun {

asio::awaitable<void> send_segment(PacketSender& return_queue, TunPacket packet) {
  auto offered = return_queue.try_send_keep(std::move(packet));
  if (offered) co_return;
  auto [why, kept] = std::move(offered).error();
  if (why == base::TrySendError::Closed) co_return;
  auto [ec] = co_await return_queue.async_send(std::move(kept), asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;  // closed meanwhile: dropped
}

namespace {

using asio::experimental::as_tuple;
using Clock = base::Clock;

// Duplicate ACKs sent for segments beyond one gap.
constexpr std::uint8_t kGapAcks = 3;
// Segments handled in a row before the task suspends, and the bytes the
// flow may have left to read for the task to go on with the next.
constexpr std::size_t kSegmentsPerTurn = 64;
constexpr std::size_t kBacklogPerTurn = 64 * 1024;

// A run of the application's bytes beyond a gap.
struct Held {
  std::uint32_t seq;
  ByteRun data;
  std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
};

struct Unacked {
  Clock::TimePoint sent_at;
  TunPacket packet;
  std::uint32_t length;   // payload bytes, 1 for a FIN
  std::uint32_t end_seq;  // sequence number just after the segment
};

// One connection. Both halves run on the connection's strand, so the state
// needs no lock; it is consistent at every suspension point.
class TcpEndpoint {
 public:
  TcpEndpoint(PacketSender return_queue, TcpSegmentQueue::Receiver segments, std::shared_ptr<std::atomic<bool>> reset,
              ChunkTaker from_flow, ChunkPusher to_flow, TcpConnectionParams params, Clock& clock,
              TcpTimings timings, std::shared_ptr<TcpCounters> counters)
      : return_queue_(std::move(return_queue)),
        segments_(std::move(segments)),
        reset_(std::move(reset)),
        from_flow_(std::move(from_flow)),
        to_flow_(std::move(to_flow)),
        p_(params),
        clock_(clock),
        timings_(timings),
        counters_(std::move(counters)) {
    auto [tx, rx] = base::BoundedQueue<bool>::create(1);
    window_tx_ = std::move(tx);
    window_rx_ = std::move(rx);
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    if (!co_await handshake()) co_return;
    if (counters_) counters_->connections.fetch_add(1, std::memory_order_relaxed);
    peer_window_ = std::uint64_t{kAdvertisedWindow} << p_.ws;
    snd_una_ = snd_nxt_ = p_.isn + 1;
    rcv_nxt_ = p_.rcv_nxt;
    co_await (inbound() && outbound());
    co_await clock_.sleep_for(timings_.linger);
  }

 private:
  TunPacket build(std::uint32_t seq, std::uint8_t flags, std::uint16_t window, base::ByteSpan payload = {},
                  std::optional<std::uint16_t> mss = std::nullopt, std::optional<std::uint8_t> ws = std::nullopt) {
    return TunPacket::build([&](std::vector<std::uint8_t>& out) {
      build_tcp_segment_into(out, p_.remote_address, p_.remote_port, p_.app_address, p_.app_port, seq, rcv_nxt_, flags,
                             window, payload, mss, ws);
    });
  }

  asio::awaitable<void> send(TunPacket packet) { co_await send_segment(return_queue_, std::move(packet)); }

  asio::awaitable<void> send_ack() {
    ack_due_ = false;
    co_await send(build(snd_nxt_, kTcpAck, kAdvertisedWindow));
  }

  // SYN|ACK, then the first segment with ACK set and SYN and RST clear. The
  // application's SYN sent again (our SYN|ACK was lost or late) gets the
  // same SYN|ACK again, so both ends keep one initial sequence number.
  asio::awaitable<bool> handshake() {
    std::optional<std::uint8_t> ws;
    if (p_.ws != 0) ws = p_.ws;
    rcv_nxt_ = p_.rcv_nxt;
    const TunPacket syn_ack = build(p_.isn, kTcpSyn | kTcpAck, kAdvertisedWindow, {}, p_.mss, ws);
    co_await send(syn_ack);
    for (;;) {
      auto [ec, r] = co_await segments_.async_receive_for(clock_, timings_.handshake, as_tuple(asio::use_awaitable));
      if (ec || r.status != base::ReceiveStatus::Item) co_return false;
      const std::uint8_t flags = r.item->flags;
      if (flags & kTcpRst) co_return false;
      if ((flags & kTcpAck) && !(flags & kTcpSyn)) co_return true;
      if (is_repeated_syn(*r.item)) co_await send(syn_ack);
    }
  }

  bool is_repeated_syn(const TcpSegmentIn& seg) const {
    return (seg.flags & kTcpSyn) && !(seg.flags & kTcpAck) && seg.seq + 1 == p_.rcv_nxt;
  }

  // Both directions are over: the application's FIN has arrived and ours
  // is acknowledged, or we reset the connection.
  bool finished() const { return app_fin_ && (rst_sent_ || (fin_sent_ && snd_una_ == snd_nxt_)); }

  // The connection is gone (RST from the application, or the table let it
  // go): the flow reads end of stream, its writes fail, the outbound half
  // stops. The write side closes first: a flow on another thread that has
  // read the end of stream then finds its writes failing too.
  void abort() {
    aborted_ = true;
    from_flow_.close();
    to_flow_.close();
    window_changed();
  }

  void window_changed() { (void)window_tx_.try_send(true); }

  std::uint64_t usable_window() const {
    return std::min(std::max<std::uint64_t>(peer_window_, p_.mss), kMaxSendWindow);
  }

  void count_retransmission(bool fast) {
    if (!counters_) return;
    counters_->retransmissions.fetch_add(1, std::memory_order_relaxed);
    if (fast) counters_->fast_retransmissions.fetch_add(1, std::memory_order_relaxed);
  }

  // Application to flow: segments and the retransmission tick.
  asio::awaitable<void> inbound() {
    Clock::TimePoint next_tick = clock_.now() + timings_.retransmit_tick;
    while (!aborted_ && !finished()) {
      auto [ec, r] = co_await segments_.async_receive_until(clock_, next_tick, as_tuple(asio::use_awaitable));
      if (ec || r.status == base::ReceiveStatus::Ended) {
        abort();
        break;
      }
      if (r.status == base::ReceiveStatus::Item) {
        co_await on_segment(std::move(*r.item));
        // Take what else is queued without suspending in between, up to
        // kSegmentsPerTurn and while the flow has at most kBacklogPerTurn
        // bytes left to read; the in-order data of the batch is
        // acknowledged once, after it. The next receive lets the flow's
        // task (on the same strand) read what the batch delivered, so a
        // flow that reads in small pieces keeps up.
        for (std::size_t taken = 1;
             taken < kSegmentsPerTurn && to_flow_.queued() <= kBacklogPerTurn && !aborted_ && !finished(); ++taken) {
          auto more = segments_.try_receive();
          if (!more) break;
          co_await on_segment(std::move(*more));
        }
        if (ack_due_ && !aborted_) co_await send_ack();
      }
      // A steady stream of segments must not starve the tick.
      const auto now = clock_.now();
      if (now >= next_tick) {
        co_await on_tick(now);
        next_tick += timings_.retransmit_tick;
        if (next_tick <= now) next_tick = now + timings_.retransmit_tick;
      }
    }
  }

  asio::awaitable<void> on_tick(Clock::TimePoint now) {
    if (rtx_.empty() || aborted_) co_return;
    Unacked& front = rtx_.front();
    if (now - front.sent_at < timings_.retransmit_tick) co_return;
    front.sent_at = now;
    count_retransmission(false);
    co_await send(front.packet);
  }

  asio::awaitable<void> on_segment(TcpSegmentIn seg) {
    if (seg.flags & kTcpRst) {
      abort();
      co_return;
    }
    // The handshake is over: a late copy of the application's SYN says
    // nothing new.
    if (is_repeated_syn(seg)) co_return;
    if (seg.flags & kTcpAck) {
      std::optional<TunPacket> again = on_ack(seg);
      window_changed();
      if (again) co_await send(std::move(*again));
    }
    const auto len = static_cast<std::uint32_t>(seg.payload.size());
    if (len > 0) co_await on_payload(seg, len);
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
    co_await send_ack();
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

  // Cumulative acknowledgement and duplicate counting; returns the packet
  // to send again on the third duplicate.
  std::optional<TunPacket> on_ack(const TcpSegmentIn& seg) {
    peer_window_ = std::uint64_t{seg.window} << p_.ws;
    if (seg.window == 0 && counters_) counters_->zero_windows.fetch_add(1, std::memory_order_relaxed);
    if (!seq_le(seg.ack, snd_nxt_)) return std::nullopt;
    if (seq_lt(snd_una_, seg.ack)) {
      snd_una_ = seg.ack;
      dup_acks_ = 0;
      while (!rtx_.empty() && seq_le(rtx_.front().end_seq, seg.ack)) {
        in_flight_ -= std::min<std::uint64_t>(in_flight_, rtx_.front().length);
        rtx_.pop_front();
      }
      return std::nullopt;
    }
    if (seg.ack != snd_una_ || rtx_.empty()) return std::nullopt;
    if (dup_acks_ < 255) ++dup_acks_;
    if (dup_acks_ < 3) return std::nullopt;
    dup_acks_ = 0;
    rtx_.front().sent_at = clock_.now();
    count_retransmission(true);
    return rtx_.front().packet;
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

  // Flow to application: segmentation within the window, then FIN or RST.
  asio::awaitable<void> outbound() {
    for (;;) {
      auto [ec, chunk] = co_await from_flow_.async_take(as_tuple(asio::use_awaitable));
      if (ec || !chunk || aborted_) break;
      const base::ByteSpan data = chunk->bytes();
      std::size_t off = 0;
      while (off < data.size()) {
        while (!aborted_ && in_flight_ + p_.mss > usable_window()) {
          auto [wec, token] = co_await window_rx_.async_receive(as_tuple(asio::use_awaitable));
          (void)token;
          if (wec) co_return;
        }
        if (aborted_) co_return;
        const std::size_t n = std::min<std::size_t>(p_.mss, data.size() - off);
        const bool last = off + n == data.size();
        TunPacket packet = build(snd_nxt_, last ? (kTcpPsh | kTcpAck) : kTcpAck, kAdvertisedWindow,
                                 base::ByteSpan(data.data() + off, n));
        snd_nxt_ += static_cast<std::uint32_t>(n);
        in_flight_ += n;
        rtx_.push_back(Unacked{clock_.now(), packet, static_cast<std::uint32_t>(n), snd_nxt_});
        off += n;
        co_await send(std::move(packet));
      }
    }
    if (aborted_) co_return;
    if (reset_ && reset_->load()) {
      rst_sent_ = true;
      co_await send(build(snd_nxt_, kTcpRst | kTcpAck, 0));
      co_return;
    }
    TunPacket fin = build(snd_nxt_, kTcpFin | kTcpAck, kAdvertisedWindow);
    ++snd_nxt_;
    ++in_flight_;
    rtx_.push_back(Unacked{clock_.now(), fin, 1, snd_nxt_});
    fin_sent_ = true;
    co_await send(std::move(fin));
  }

  PacketSender return_queue_;
  TcpSegmentQueue::Receiver segments_;
  std::shared_ptr<std::atomic<bool>> reset_;
  ChunkTaker from_flow_;
  ChunkPusher to_flow_;
  const TcpConnectionParams p_;
  Clock& clock_;
  const TcpTimings timings_;
  std::shared_ptr<TcpCounters> counters_;
  base::BoundedQueue<bool>::Sender window_tx_;
  base::BoundedQueue<bool>::Receiver window_rx_;

  std::deque<Unacked> rtx_;
  std::deque<Held> held_;  // in sequence order, disjoint, all beyond rcv_nxt_
  std::size_t held_bytes_ = 0;
  std::optional<std::uint32_t> held_fin_;  // the application's FIN, beyond a gap
  std::uint64_t peer_window_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint8_t dup_acks_ = 0;
  std::uint8_t gap_acks_ = 0;  // duplicate ACKs sent since rcv_nxt_ last moved
  bool ack_due_ = false;  // in-order data taken that no ACK has covered yet
  bool app_fin_ = false;
  bool fin_sent_ = false;
  bool rst_sent_ = false;
  bool aborted_ = false;
};

}  // namespace

asio::awaitable<void> run_tun_tcp_connection(PacketSender return_queue, TcpSegmentQueue::Receiver segments,
                                             std::shared_ptr<std::atomic<bool>> reset, ChunkTaker from_flow,
                                             ChunkPusher to_flow, TcpConnectionParams params, base::Clock& clock,
                                             TcpTimings timings, std::shared_ptr<TcpCounters> counters) {
  TcpEndpoint endpoint(std::move(return_queue), std::move(segments), std::move(reset), std::move(from_flow),
                       std::move(to_flow), params, clock, timings, std::move(counters));
  co_await endpoint.run();
}

}  // namespace velt::tun
