// The driver of one multiplexed connection: a reader, a writer and the
// keepalive ticker running side by side on one strand, then the end
// sequence.

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/veil/transport_frame_read.hpp"
#include "send_schedule.hpp"
#include "veil_mux_shared.hpp"

namespace velt::veil {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::ByteSpan;
using base::MutableByteSpan;

namespace {

// Reads of at least this much go straight into their destination; smaller
// ones (the headers, small payloads, padding) through the read buffer, which
// takes what one read gives beyond them, so that a run of small frames
// needs few reads. It is sized for that, not for bulk data.
constexpr std::size_t kDirectReadMin = 1024;
constexpr std::size_t kReadBufferSize = 2 * kDirectReadMin;
constexpr auto kResetWarnEvery = std::chrono::seconds(10);
// Frames queued while a write is under way leave with the next one, up to
// this many frames and about this much payload: few sends under load, and
// no record sealed long before it can leave (nor a frame queued meanwhile
// put behind more than one batch).
constexpr std::size_t kWriteBatch = 16;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// Frames of one stream the writer takes into its schedule at a time; the
// rest wait on the stream's own queue, which holds its sender back.
constexpr std::size_t kScheduledPerStream = 4;

// The reader and the writer share the connection's strand, and either can
// go on without ever waiting: data always there to read under a bulk
// download, room always there to write under a bulk upload. Left alone, the
// busy one would keep the other off the strand for as long as the bulk
// lasts, and an echo's frame would wait behind all of it in the direction
// that has nothing else to carry. So each lets the strand's other work run
// once it has moved this much since its last turn began.
constexpr std::size_t kTurnBytes = 256 * 1024;
constexpr std::size_t kTurnFrames = 64;

// One loop's share of the strand: counts the frames the loop moves and
// says when its turn is over.
class StrandTurn {
 public:
  void count(std::size_t frames, std::size_t payload_bytes) {
    frames_ += frames;
    bytes_ += payload_bytes;
  }
  // Whether the turn is spent; the next one then starts from nothing.
  bool ended() {
    if (frames_ < kTurnFrames && bytes_ < kTurnBytes) return false;
    frames_ = 0;
    bytes_ = 0;
    return true;
  }

 private:
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
};

// Lets whatever else is queued on the strand run, then goes on.
awaitable<void> let_others_run() {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

class Driver {
 public:
  Driver(std::shared_ptr<MuxShared> shared, std::unique_ptr<MuxTransport> transport,
         MuxCommandQueue::Receiver commands, MuxCommandQueue::Sender own_commands,
         MuxIncomingQueue::Sender incoming, MuxControlQueue::Sender control)
      : shared_(std::move(shared)),
        transport_(std::move(transport)),
        commands_(std::move(commands)),
        own_commands_(std::move(own_commands)),
        incoming_(std::move(incoming)),
        control_(std::move(control)) {}

  static awaitable<void> run(std::shared_ptr<Driver> self) {
    using namespace asio::experimental::awaitable_operators;
    // The driver keeps its thread busy for the connection's whole life:
    // accepted connections go elsewhere while there is room.
    const base::HomeClaim claim(self->shared_->executor);
    // The three always return normally, so whichever ends first cancels the
    // others and the end sequence follows (the ticker ends only that way).
    co_await (self->reader() || self->writer() || self->keepalive_ticker());
    self->end_sequence();
  }

 private:
  // ------------------------------------------------------------ reading

  awaitable<std::error_code> read_exact(MutableByteSpan out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (rpos_ == rend_) {
        const std::size_t want = out.size() - got;
        if (want >= kDirectReadMin) {
          auto [ec, n] = co_await transport_->read_some(out.subspan(got));
          got += n;
          if (ec && n == 0) co_return ec;
          continue;
        }
        auto [ec, n] = co_await transport_->read_some(MutableByteSpan(rbuf_, sizeof rbuf_));
        rpos_ = 0;
        rend_ = n;
        if (ec && n == 0) co_return ec;
      }
      const std::size_t k = std::min(rend_ - rpos_, out.size() - got);
      std::memcpy(out.data() + got, rbuf_ + rpos_, k);
      rpos_ += k;
      got += k;
    }
    co_return std::error_code();
  }

  // One multiplexer frame: its header, and its payload read on its own, so
  // that it needs no moving afterwards. Nothing when the connection ends
  // (an error, or a frame that does not decode: its bytes, padding
  // included, are read first, as for any frame).
  awaitable<std::optional<std::pair<MuxFrameHeader, Bytes>>> read_frame() {
    std::uint8_t raw[kTransportHeaderLen];
    if (co_await read_exact(MutableByteSpan(raw, sizeof raw))) co_return std::nullopt;
    auto transport = parse_transport_header(raw);
    if (!transport.ok()) co_return std::nullopt;
    std::optional<std::pair<MuxFrameHeader, Bytes>> out;
    std::size_t rest = transport->total();
    if (transport->frame_len >= kMuxHeaderLen) {
      std::uint8_t head[kMuxHeaderLen];
      if (co_await read_exact(MutableByteSpan(head, sizeof head))) co_return std::nullopt;
      rest -= kMuxHeaderLen;
      auto header = decode_mux_frame_header(ByteSpan(head, sizeof head), transport->frame_len);
      if (header.ok()) {
        Bytes payload = shared_->spares->take(header->payload_len);
        if (!payload.empty() && co_await read_exact(MutableByteSpan(payload))) co_return std::nullopt;
        rest -= payload.size();
        out.emplace(*header, std::move(payload));
      }
    }
    // Padding, and the rest of a frame that does not decode.
    while (rest > 0) {
      std::uint8_t skip[512];
      const std::size_t k = std::min(rest, sizeof skip);
      if (co_await read_exact(MutableByteSpan(skip, k))) co_return std::nullopt;
      rest -= k;
    }
    co_return out;
  }

  awaitable<void> reader() {
    try {
      for (;;) {
        auto frame = co_await read_frame();
        if (!frame) break;
        shared_->heard();
        reader_turn_.count(1, frame->second.size());
        if (!co_await handle_frame(frame->first, std::move(frame->second))) break;
        if (reader_turn_.ended()) co_await let_others_run();
      }
    } catch (...) {
      // Cancelled because the writer stopped, or a failure: either way the
      // connection ends; only a failure is worth a line.
      if (!base::is_cancellation(std::current_exception())) {
        base::report_unexpected_end("mux reader", std::current_exception());
      }
    }
    transport_->close();
  }

  // False when the connection must end.
  awaitable<bool> handle_frame(const MuxFrameHeader& header, Bytes payload) {
    const std::uint32_t id = header.stream_id;
    const std::uint8_t flags = header.flags;

    if (id == 0) {
      if ((flags & kMuxFlagData) && !payload.empty()) co_return control_message(std::move(payload));
      co_return true;  // keepalives and flag-less frames on stream 0
    }
    if (flags & kMuxFlagOpen) {
      inbound_open(id, std::move(payload));
      co_return true;
    }
    std::optional<StreamSlot> slot = shared_->lookup(id);
    if (!slot) co_return true;  // unknown stream: dropped without a reply
    if (flags & kMuxFlagRst) {
      // No room for the Reset (its queue is full of data): the end of the
      // queue, once the stream has taken the data, tells the same.
      (void)slot->events.try_send(MuxEvent::reset());
      shared_->unregister(id);
      co_return true;
    }
    bool delivered = true;
    if (flags & kMuxFlagData) delivered = co_await deliver(*slot, id, std::move(payload));
    if (delivered && (flags & kMuxFlagFin)) {
      // The queue keeps a place for it behind the data; a repeated FIN that
      // finds it taken is dropped.
      (void)slot->events.try_send(MuxEvent::fin());
      shared_->mark_quiet(id);
    }
    co_return true;
  }

  bool control_message(Bytes payload) {
    auto sent = control_.try_send(std::move(payload));
    if (sent.ok()) return true;
    if (sent.error() == base::TrySendError::Closed) return false;  // nobody left to take it
    // Full: the message is dropped rather than stalling every stream.
    if (shared_->control_drop_report.record(shared_->clock.now())) {
      base::err_line("warn: mux control queue full; dropping control messages from the server");
    }
    return true;
  }

  void inbound_open(std::uint32_t id, Bytes payload) {
    MuxShared& sh = *shared_;
    if (!budget_try_add(sh.open_streams, 1, sh.max_streams.load(std::memory_order_acquire))) {
      sh.schedule_reset(own_commands_, id);
      return;
    }
    // Parked streams wait in the incoming queue; when it is full (or nobody
    // takes them any more) the open is refused instead of stalling the reader.
    if (incoming_.is_closed() || incoming_.len() >= incoming_.capacity()) {
      sh.give_stream_back();
      sh.schedule_reset(own_commands_, id);
      return;
    }
    auto [ev_tx, ev_rx] = MuxEventQueue::create(event_queue_capacity(sh.opts));
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    if (sh.register_slot(id, StreamSlot{std::move(ev_tx), counter}) != MuxShared::Register::Ok) {
      // Already registered (never replaced) or the connection is ending.
      sh.give_stream_back();
      sh.schedule_reset(own_commands_, id);
      return;
    }
    // The writer runs on this strand too: it takes the stream's queue now.
    auto [frames_tx, frames_rx] = MuxCommandQueue::create(kStreamFrameQueue, kStreamFrameQueue / 2);
    stream_queues_.emplace_back(id, std::move(frames_rx));
    MuxStream stream = MuxShared::make_stream(shared_, std::move(frames_tx), std::move(ev_rx), counter, id,
                                              std::move(payload));
    // If the queue filled or closed meanwhile, the stream comes back and its
    // release sends RST and unregisters it.
    auto parked = incoming_.try_send_keep(std::move(stream));
    (void)parked;
  }

  // Counts `n` unread bytes against the stream's and the connection's
  // budgets; false (and nothing counted) when either is full.
  bool take_budget(StreamSlot& slot, std::size_t n) {
    MuxShared& sh = *shared_;
    if (!budget_try_add(*slot.stream_buffered, n, sh.opts.stream_budget)) return false;
    if (budget_try_add(sh.buffered_bytes, n, sh.opts.connection_budget)) return true;
    budget_sub(*slot.stream_buffered, n);
    return false;
  }

  // Queues `event` (a Data event of `n` bytes) when the budgets and the
  // stream's queue have room for it; otherwise leaves it and counts nothing.
  bool try_queue(StreamSlot& slot, MuxEvent& event, std::size_t n) {
    MuxShared& sh = *shared_;
    if (slot.events.len() >= sh.opts.event_queue) return false;
    if (n > 0 && !take_budget(slot, n)) return false;
    auto sent = slot.events.try_send_keep(std::move(event));
    if (sent.ok()) return true;
    event = std::move(sent.error().second);
    budget_sub(*slot.stream_buffered, n);
    budget_sub(sh.buffered_bytes, n);
    return false;
  }

  // Whether `slot` itself has no room for `n` more bytes (or one more event),
  // rather than the connection's budget being full.
  bool own_limit(const StreamSlot& slot, std::size_t n) const {
    const MuxShared& sh = *shared_;
    return slot.events.len() >= sh.opts.event_queue ||
           slot.stream_buffered->load(std::memory_order_relaxed) + n > sh.opts.stream_budget;
  }

  // What the reader waits to see taken: the stream's own unread data and
  // events when it is over its own limits, else all unread data of the
  // connection.
  std::size_t unread_holding(const StreamSlot& slot, std::size_t n) const {
    if (own_limit(slot, n)) return slot.stream_buffered->load(std::memory_order_relaxed) + slot.events.len();
    return shared_->buffered_bytes.load(std::memory_order_relaxed);
  }

  // Queues one DATA payload (possibly empty) to its stream; false when it
  // was dropped. A stream over its budget, or with a full queue, holds the
  // reader until its user takes data or goes away (which rings the budget
  // bell): nothing else is read meanwhile, for there is no way to tell the
  // peer to hold one stream only. While other streams of the connection are
  // still receiving, a stream whose user takes nothing for
  // stalled_stream_limit while it holds the reader is reset (reset_holder);
  // a user that takes data, however slowly, starts the wait afresh.
  awaitable<bool> deliver(StreamSlot& slot, std::uint32_t id, Bytes payload) {
    const std::size_t n = payload.size();
    MuxEvent event = MuxEvent::data_of(std::move(payload));
    if (try_queue(slot, event, n)) co_return true;
    BudgetWait wait;
    for (;;) {
      if (slot.events.is_closed() || !shared_->registered(id)) break;
      if (wait.announced && try_queue(slot, event, n)) {
        wait.queued = true;
        break;
      }
      note_progress(wait, slot, n);
      if (!wait.announced) {
        // Looks once more before waiting (the loop's next turn).
        announce_wait(wait);
        continue;
      }
      if (shared_->clock.now() >= wait.wake_at) {
        const Stall stall = act_on_stall(wait, slot, id, n);
        if (stall == Stall::ThisStreamReset) break;
        if (stall == Stall::OtherReset) continue;  // its budget came back: this frame may fit now
      }
      (void)co_await shared_->budget_bell_rx.async_wait_until(shared_->clock, wait.wake_at, use_awaitable);
    }
    if (wait.announced) end_wait();
    if (wait.queued) co_return true;
    drop_undelivered(event, id);
    co_return false;
  }

  // The state of one frame's wait for room (see deliver).
  struct BudgetWait {
    bool announced = false;  // reader_waits_for_budget set for this frame
    bool queued = false;
    base::Clock::TimePoint wake_at{};
    std::size_t unread_before = std::numeric_limits<std::size_t>::max();
  };

  // Taken data that did not yet make room for this frame still counts as
  // the user's progress: the wait starts afresh.
  void note_progress(BudgetWait& wait, const StreamSlot& slot, std::size_t n) {
    const std::size_t unread = unread_holding(slot, n);
    if (unread < wait.unread_before) {
      wait.wake_at = shared_->clock.now() +
                     std::chrono::duration_cast<base::Clock::Duration>(shared_->opts.stalled_stream_limit);
    }
    wait.unread_before = unread;
  }

  // Says that the reader waits for budget; pairs with the fence in
  // MuxShared::budget_returned, so the caller looks once more before waiting.
  void announce_wait(BudgetWait& wait) {
    MuxShared& sh = *shared_;
    sh.reader_waits_for_budget.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wait.announced = true;
    sh.held_since.store(sh.clock.now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  enum class Stall : std::uint8_t { ThisStreamReset, OtherReset, WaitOn };

  // Nobody took anything for the whole limit. The holder is this stream
  // when it is over its own limits, else the stream with the most unread
  // data (the connection's budget is what is full); it is reset while other
  // streams are receiving. Otherwise the connection's only receiving stream
  // holds it: that may last as long as it likes, and whether others have
  // come is looked at again after another limit.
  Stall act_on_stall(BudgetWait& wait, StreamSlot& slot, std::uint32_t id, std::size_t n) {
    MuxShared& sh = *shared_;
    std::optional<std::pair<std::uint32_t, StreamSlot>> holder;
    if (own_limit(slot, n)) {
      holder.emplace(id, slot);
    } else {
      holder = sh.largest_unread();
    }
    const bool reset = holder && sh.others_receiving(holder->first);
    if (reset) {
      reset_holder(holder->second, holder->first);
      if (holder->first == id) return Stall::ThisStreamReset;
    }
    wait.wake_at = sh.clock.now() + std::chrono::duration_cast<base::Clock::Duration>(sh.opts.stalled_stream_limit);
    return reset ? Stall::OtherReset : Stall::WaitOn;
  }

  // The reader no longer waits; silence counts from here, not from the
  // frame before the wait.
  void end_wait() {
    MuxShared& sh = *shared_;
    sh.reader_waits_for_budget.store(false, std::memory_order_relaxed);
    sh.heard();
    sh.held_since.store(MuxShared::kNotHeld, std::memory_order_relaxed);
  }

  // A frame whose stream went away: its buffer goes to the spares, and the
  // stream is unregistered (one reset for holding the reader already is).
  void drop_undelivered(MuxEvent& event, std::uint32_t id) {
    if (event.data.capacity() > 0) shared_->spares->take_back(std::move(event.data));
    shared_->unregister(id);
  }

  // Resets the stream that held the reader too long while others waited:
  // the peer gets RST, the stream takes what was queued for it and then
  // finds its end (a reset, never an orderly end), and its unread data no
  // longer counts against the connection's budget.
  void reset_holder(StreamSlot& slot, std::uint32_t id) {
    MuxShared& sh = *shared_;
    sh.schedule_reset(own_commands_, id);
    const std::size_t unread = slot.stream_buffered->exchange(0, std::memory_order_acq_rel);
    budget_sub(sh.buffered_bytes, unread);
    (void)slot.events.try_send(MuxEvent::reset());
    sh.unregister(id);
    warn_reset(id, unread);
  }

  void warn_reset(std::uint32_t id, std::size_t unread) {
    const auto due = reset_report_.record(shared_->clock.now());
    if (!due) return;
    const std::uint64_t resets_unreported = *due - 1;
    const auto limit_ms = shared_->opts.stalled_stream_limit.count();
    const std::string more =
        resets_unreported > 0 ? fmt::format(" ({} more since the last such line)", resets_unreported) : "";
    base::err_fmt(
        "warn: mux stream {} reset: its reader took nothing for {} ms while the stream held the connection's "
        "reader ({} bytes unread) and other streams waited{}",
        id, limit_ms, unread, more);
  }

  // ------------------------------------------------------------ writing

  awaitable<bool> write_frame(std::uint32_t id, std::uint8_t flags, ByteSpan payload) {
    if (payload.size() > kMaxMuxPayload) co_return false;
    // The headers and the payload go out together without being joined first.
    const auto head = encode_mux_frame_head(id, flags, payload.size());
    const std::error_code ec = co_await transport_->write_all_parts(head, payload);
    co_return !ec;
  }

  awaitable<bool> flush_pending_resets() {
    if (!shared_->has_pending_resets.load(std::memory_order_acquire)) co_return true;
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(shared_->resets_mu);
      ids.swap(shared_->pending_resets);
      shared_->has_pending_resets.store(false, std::memory_order_release);
    }
    for (std::uint32_t id : ids) {
      if (!co_await write_frame(id, kMuxFlagRst, {})) co_return false;
    }
    co_return true;
  }

  // Whether the command puts a frame on the wire. A wake-up does not, nor
  // does the OPEN of a stream released before it left; any other OPEN is
  // marked as written from here on.
  static bool leaves(MuxCommand& c) {
    if (c.flags == 0) return false;
    if (!c.open_state) return true;
    MuxOpenState queued = MuxOpenState::Queued;
    return c.open_state->compare_exchange_strong(queued, MuxOpenState::Written, std::memory_order_acq_rel);
  }

  // Takes a command into the schedule; a wake-up only wakes.
  void admit(MuxCommand c) {
    if (c.flags != 0) schedule_.push(std::move(c));
  }

  // Whether a stop or a pending reset came in after the top of the loop
  // looked. Their wake-up is an empty command on the connection's queue,
  // which take_in may already have taken (and dropped): waiting on the queue
  // now would miss it. Both set their flag before sending the wake-up, so
  // having taken it means seeing the flag here.
  bool woken_while_taking_in() const {
    return shared_->stop_requested.load(std::memory_order_acquire) ||
           shared_->has_pending_resets.load(std::memory_order_acquire);
  }

  // Moves what is queued into the schedule: everything on the connection's
  // queue (control messages, the reader's RSTs), and from each stream's own
  // queue up to kScheduledPerStream frames in the schedule (with `all`,
  // everything queued now). A stream queue that has ended (its stream is
  // gone and all it queued was taken) is dropped.
  void take_in(bool all) {
    MuxShared& sh = *shared_;
    if (sh.has_new_queues.load(std::memory_order_acquire)) {
      std::lock_guard lock(sh.new_queues_mu);
      for (auto& q : sh.new_queues) stream_queues_.push_back(std::move(q));
      sh.new_queues.clear();
      sh.has_new_queues.store(false, std::memory_order_relaxed);
    }
    for (auto c = commands_.try_receive(); c.ok(); c = commands_.try_receive()) admit(std::move(*c));
    for (std::size_t i = 0; i < stream_queues_.size();) {
      auto& [id, queue] = stream_queues_[i];
      bool ended = false;
      // Bounded by what the queue holds: a stream cannot keep this loop going.
      for (std::size_t n = 0; n < kStreamFrameQueue && (all || schedule_.queued(id) < kScheduledPerStream); ++n) {
        auto c = queue.try_receive();
        if (!c.ok()) {
          ended = c.error() == base::TryReceiveError::Ended;
          break;
        }
        admit(std::move(*c));
      }
      if (ended) {
        stream_queues_[i] = std::move(stream_queues_.back());
        stream_queues_.pop_back();
      } else {
        ++i;
      }
    }
  }

  // Writes the next frames of the schedule (up to kWriteBatch frames and
  // about kWriteBatchBytes of payload) in one transport write; the DATA
  // payloads' buffers then go to the connection's spares.
  awaitable<bool> write_batch() {
    batch_.clear();
    std::size_t bytes = 0;
    while (batch_.size() < kWriteBatch && bytes < kWriteBatchBytes) {
      std::optional<MuxCommand> c = schedule_.pop();
      if (!c) break;
      if (!leaves(*c)) continue;
      if (c->payload_len > kMaxMuxPayload) co_return false;
      bytes += c->payload_len;
      batch_.push_back(std::move(*c));
    }
    if (batch_.empty()) co_return true;
    writer_turn_.count(batch_.size(), bytes);
    std::array<FrameParts, kWriteBatch> parts;
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const MuxCommand& c = batch_[i];
      heads_[i] = encode_mux_frame_head(c.stream_id, c.flags, c.payload_len);
      parts[i] = FrameParts{heads_[i], c.frame_payload()};
    }
    const std::error_code ec =
        co_await transport_->write_all_frames(std::span<const FrameParts>(parts.data(), batch_.size()));
    for (MuxCommand& c : batch_) {
      if (c.flags == kMuxFlagData) shared_->spares->take_back(std::move(c.payload));
    }
    batch_.clear();
    co_return !ec;
  }

  // Marks a keepalive due every keepalive period and wakes the writer, which
  // then sends it before its next command: keepalives go out on schedule
  // even while commands keep coming, and the writer's waits for commands
  // need no deadline of their own. Ends when cancelled, or on an abort: it
  // then closes the connection, which ends a read or write in progress
  // however long it would still wait, and the end sequence follows.
  awaitable<void> keepalive_ticker() {
    base::Clock& clock = shared_->clock;
    const auto period = std::chrono::duration_cast<base::Clock::Duration>(shared_->opts.keepalive_period);
    for (;;) {
      auto [ec, woken] =
          co_await shared_->abort_bell_rx.async_wait_until(clock, clock.now() + period, as_tuple(use_awaitable));
      if (ec) co_return;
      if (woken != base::SignalStatus::TimedOut) {
        transport_->close();
        co_return;
      }
      keepalive_due_ = true;
      shared_->spares->drop_unused();
      (void)own_commands_.try_send(MuxCommand{});  // a full queue: the writer is busy and sees the flag
    }
  }

  awaitable<void> writer() {
    MuxShared& sh = *shared_;
    try {
      for (;;) {
        if (!co_await flush_pending_resets()) break;
        if (sh.stop_requested.load(std::memory_order_acquire)) {
          // Every handle is gone: write what they queued last, then end.
          take_in(true);
          bool ok = true;
          while (ok && !schedule_.empty()) ok = co_await write_batch();
          if (ok) co_await flush_pending_resets();
          break;
        }
        if (keepalive_due_) {
          keepalive_due_ = false;
          if (!co_await write_frame(0, kMuxFlagData, {})) break;
        }
        // Fast path: frames are queued (nothing to wait on).
        take_in(false);
        if (!schedule_.empty()) {
          if (!co_await write_batch()) break;
          if (writer_turn_.ended()) co_await let_others_run();
          continue;
        }
        // Announce the wait, then look once more before waiting: pairs with
        // the fence in MuxShared::frame_queued.
        sh.writer_waits.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        take_in(false);
        if (!schedule_.empty() || woken_while_taking_in()) {
          sh.writer_waits.store(false, std::memory_order_relaxed);
          continue;
        }
        std::tuple<std::error_code, std::optional<MuxCommand>> res =
            co_await commands_.async_receive(as_tuple(use_awaitable));
        sh.writer_waits.store(false, std::memory_order_relaxed);
        const std::error_code ec = std::get<0>(res);
        std::optional<MuxCommand>& got = std::get<1>(res);
        if (ec || !got) break;
        admit(std::move(*got));
      }
    } catch (...) {
      // Cancelled because the reader stopped, or a failure (worth a line).
      if (!base::is_cancellation(std::current_exception())) {
        base::report_unexpected_end("mux writer", std::current_exception());
      }
    }
    transport_->close();
  }

  // ------------------------------------------------------------ end

  void end_sequence() {
    MuxShared& sh = *shared_;
    sh.alive.store(false, std::memory_order_release);
    std::unordered_map<std::uint32_t, StreamSlot> taken;
    {
      std::lock_guard lock(sh.table_mu);
      sh.table_closed = true;
      taken.swap(sh.table);
    }
    for (auto& [id, slot] : taken) (void)slot.events.try_send(MuxEvent::reset());
    taken.clear();  // each stream's queue ends once it has taken what is queued
    sh.open_streams.store(0);
    sh.room_changed();
    {
      std::lock_guard lock(sh.resets_mu);
      sh.pending_resets.clear();
      sh.has_pending_resets.store(false);
    }
    transport_->close();
    transport_.reset();
    commands_.reset();  // senders fail with Closed from now on
    {
      std::lock_guard lock(sh.new_queues_mu);
      sh.new_queues_closed = true;
      sh.new_queues.clear();
    }
    stream_queues_.clear();  // streams' senders too
    schedule_ = MuxSendSchedule();
    own_commands_.reset();
    incoming_.reset();
    control_.reset();
    sh.driver_ended.store(true, std::memory_order_release);
  }

  std::shared_ptr<MuxShared> shared_;
  std::unique_ptr<MuxTransport> transport_;
  MuxCommandQueue::Receiver commands_;
  MuxCommandQueue::Sender own_commands_;
  MuxIncomingQueue::Sender incoming_;
  MuxControlQueue::Sender control_;
  std::uint8_t rbuf_[kReadBufferSize];  // left uninitialised: only rbuf_[rpos_, rend_) is read
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool keepalive_due_ = false;  // set by the ticker, cleared by the writer (one strand)
  base::ReportEvery reset_report_{kResetWarnEvery};
  // Every stream's own frame queue, and the frames taken off them and off
  // the connection's queue, in the order they are to leave.
  std::vector<std::pair<std::uint32_t, MuxCommandQueue::Receiver>> stream_queues_;
  MuxSendSchedule schedule_;
  // What the reader and the writer moved in their current turns on the strand.
  StrandTurn reader_turn_;
  StrandTurn writer_turn_;
  // The writer's batch and its frames' headers, kept between writes.
  std::vector<MuxCommand> batch_;
  std::array<std::array<std::uint8_t, kMuxFrameHeadLen>, kWriteBatch> heads_;
};

}  // namespace

void start_mux_driver(std::shared_ptr<MuxShared> shared, std::unique_ptr<MuxTransport> transport,
                      MuxCommandQueue::Receiver commands, MuxCommandQueue::Sender own_commands,
                      MuxIncomingQueue::Sender incoming, MuxControlQueue::Sender control) {
  auto strand = base::make_strand_on(shared->executor);
  auto driver = std::make_shared<Driver>(shared, std::move(transport), std::move(commands),
                                         std::move(own_commands), std::move(incoming), std::move(control));
  asio::co_spawn(strand, Driver::run(std::move(driver)), base::report_unexpected_end_of("mux driver"));
}

}  // namespace velt::veil
