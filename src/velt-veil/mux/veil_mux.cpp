#include "velt/veil/veil_mux.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>

#include "veil_mux_shared.hpp"

namespace velt::veil {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::err;
using base::Result;

// ---------------------------------------------------------------- budgets

bool budget_try_add(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) {
  std::size_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (n > limit || cur > limit - n) return false;
    if (counter.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
  }
}

void budget_sub(std::atomic<std::size_t>& counter, std::size_t n) { (void)budget_take(counter, n); }

std::size_t budget_take(std::atomic<std::size_t>& counter, std::size_t n) {
  std::size_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t next = cur > n ? cur - n : 0;
    if (counter.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return cur - next;
  }
}

// ---------------------------------------------------------------- AsyncTurn

AsyncTurn::AsyncTurn() {
  auto [tx, rx] = base::BoundedQueue<char>::create(1);
  enter_ = std::move(tx);
  leave_ = std::move(rx);
}

AsyncTurn::Guard::~Guard() {
  if (t_) (void)t_->leave_.try_receive();
}

awaitable<AsyncTurn::Guard> AsyncTurn::acquire() {
  co_await enter_.async_send('t', use_awaitable);
  co_return Guard(this);
}

// ---------------------------------------------------------------- shared state

MuxShared::MuxShared(MuxOptions o, asio::any_io_executor ex)
    : opts(o), clock(*o.clock), executor(std::move(ex)), next_stream_id(o.first_stream_id), max_streams(o.max_streams) {
  std::tie(budget_bell, budget_bell_rx) = base::Signal::create();
  std::tie(abort_bell, abort_bell_rx) = base::Signal::create();
  heard();
}

void MuxShared::frame_queued() {
  // Pairs with the fence in the writer: either the writer sees the frame
  // before it waits, or this sees that it waits and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (writer_waits.load(std::memory_order_relaxed)) (void)wake_writer.try_send(MuxCommand{});
}

bool MuxShared::add_stream_queue(std::uint32_t id, MuxCommandQueue::Receiver queue) {
  std::lock_guard lock(new_queues_mu);
  if (new_queues_closed) return false;
  new_queues.emplace_back(id, std::move(queue));
  has_new_queues.store(true, std::memory_order_release);
  return true;
}

void MuxShared::budget_returned() {
  // Pairs with the fence in the reader: either the reader sees the budget
  // given back before it waits, or this sees that it waits and rings.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (reader_waits_for_budget.load(std::memory_order_relaxed)) budget_bell.notify();
}

namespace {

// Payload buffers a connection keeps for its next frames: twice what a
// relay gives back at once (it takes up to eight queued payloads per read),
// so a busy stream's frames are read into kept buffers rather than fresh,
// zero-filled ones. A connection whose spares went unused for a keepalive
// period lets them go.
constexpr std::size_t kSparePayloads = 16;
// Smaller payloads cost little to allocate: they are neither kept nor taken.
constexpr std::size_t kSparePayloadMin = 4096;

}  // namespace

// Room for every spare from the start: giving one back never allocates.
PayloadSpares::PayloadSpares() { spares_.reserve(kSparePayloads); }

base::Bytes PayloadSpares::take(std::size_t n) {
  if (n >= kSparePayloadMin) {
    std::lock_guard lock(mu_);
    // The spare that needs the fewest bytes zero-filled (none when it is at
    // least `n` long already) among those with room for `n`.
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->capacity() < n) continue;
      if (best == spares_.end() || it->size() > best->size()) best = it;
      if (best->size() >= n) break;
    }
    if (best != spares_.end()) {
      base::Bytes b = std::move(*best);
      spares_.erase(best);
      used_ = true;
      b.resize(n);
      return b;
    }
  }
  return base::Bytes(n);
}

void PayloadSpares::take_back(base::Bytes payload) noexcept {
  if (payload.capacity() < kSparePayloadMin) return;
  std::lock_guard lock(mu_);
  if (spares_.size() < kSparePayloads) {
    spares_.push_back(std::move(payload));  // never grows past its reserve
    return;
  }
  // Full: keep the larger buffers (the one given back replaces the smallest).
  auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                   [](const base::Bytes& a, const base::Bytes& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < payload.capacity()) std::swap(*smallest, payload);
}

void PayloadSpares::drop_unused() {
  std::vector<base::Bytes> dropped;
  std::lock_guard lock(mu_);
  if (!used_) {
    dropped.swap(spares_);
    spares_.reserve(kSparePayloads);
  }
  used_ = false;
}

std::size_t PayloadSpares::count() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

void MuxShared::room_changed() {
  std::shared_ptr<const std::function<void()>> watch;
  {
    std::lock_guard lock(room_mu);
    watch = room_watch;
  }
  if (watch) (*watch)();
}

void MuxShared::give_stream_back() {
  budget_sub(open_streams, 1);
  room_changed();
}

bool MuxShared::unregister(std::uint32_t id) {
  std::optional<StreamSlot> dropped;
  {
    std::lock_guard lock(table_mu);
    auto it = table.find(id);
    if (it == table.end()) return false;
    dropped.emplace(std::move(it->second));
    table.erase(it);
    // An emptied table lets its bucket array go (an empty table needs none):
    // a pooled connection idle after a burst of streams keeps no array sized
    // for the burst.
    if (table.empty()) std::unordered_map<std::uint32_t, StreamSlot>().swap(table);
    budget_sub(open_streams, 1);
  }
  room_changed();
  return true;  // the slot's sender goes with `dropped`, outside the lock
}

MuxShared::Register MuxShared::register_slot(std::uint32_t id, StreamSlot slot) {
  std::lock_guard lock(table_mu);
  if (table_closed) return Register::Closed;
  if (!table.try_emplace(id, std::move(slot)).second) return Register::Taken;
  return Register::Ok;
}

std::optional<StreamSlot> MuxShared::lookup(std::uint32_t id) {
  std::lock_guard lock(table_mu);
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool MuxShared::registered(std::uint32_t id) {
  std::lock_guard lock(table_mu);
  return table.count(id) != 0;
}

void MuxShared::mark_quiet(std::uint32_t id) {
  std::lock_guard lock(table_mu);
  if (auto it = table.find(id); it != table.end()) it->second.quiet = true;
}

std::optional<std::pair<std::uint32_t, StreamSlot>> MuxShared::largest_unread() {
  std::lock_guard lock(table_mu);
  std::optional<std::pair<std::uint32_t, StreamSlot>> best;
  std::size_t most = 0;
  for (const auto& [id, slot] : table) {
    const std::size_t unread = slot.stream_buffered->load(std::memory_order_relaxed);
    if (unread > most) {
      most = unread;
      best.emplace(id, slot);
    }
  }
  return best;
}

bool MuxShared::others_receiving(std::uint32_t id) {
  std::lock_guard lock(table_mu);
  return std::any_of(table.begin(), table.end(),
                     [id](const auto& entry) { return entry.first != id && !entry.second.quiet; });
}

void MuxShared::schedule_reset(MuxCommandQueue::Sender& commands, std::uint32_t id,
                               std::atomic<MuxOpenState>* open_state) {
  // Queued behind everything the stream queued before, its OPEN included.
  auto sent = commands.try_send(MuxCommand{id, kMuxFlagRst, {}});
  if (sent.ok() || sent.error() == base::TrySendError::Closed) return;
  // The queue is full. The pending set is sent before the queued commands,
  // so it must not carry the RST of a stream whose OPEN is still queued:
  // that OPEN is withdrawn instead, and the peer never hears of the stream.
  MuxOpenState queued = MuxOpenState::Queued;
  if (open_state != nullptr &&
      open_state->compare_exchange_strong(queued, MuxOpenState::Withdrawn, std::memory_order_acq_rel)) {
    return;
  }
  {
    std::lock_guard lock(resets_mu);
    pending_resets.push_back(id);
    has_pending_resets.store(true, std::memory_order_release);
  }
  // The queue was full, so the writer is busy and flushes the set after its
  // current frame; should it have drained everything meanwhile, wake it.
  (void)commands.try_send(MuxCommand{});
}

void MuxShared::request_stop(MuxCommandQueue::Sender& commands) {
  stop_requested.store(true, std::memory_order_release);
  // A full queue needs no wake-up: the writer looks at the flag before each
  // command.
  if (commands.valid()) (void)commands.try_send(MuxCommand{});
}

void MuxShared::handle_released(MuxCommandQueue::Sender& commands) {
  if (handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  request_stop(commands);
}

MuxStream MuxShared::make_stream(std::shared_ptr<MuxShared> shared, MuxCommandQueue::Sender commands,
                                 MuxEventQueue::Receiver events,
                                 std::shared_ptr<std::atomic<std::size_t>> stream_buffered, std::uint32_t id,
                                 Bytes open_payload) {
  MuxStream s;
  shared->handle_acquired();
  s.shared_ = std::move(shared);
  s.commands_ = std::move(commands);
  s.events_ = std::move(events);
  s.stream_buffered_ = std::move(stream_buffered);
  s.id_ = id;
  s.open_payload_ = std::move(open_payload);
  return s;
}

// ---------------------------------------------------------------- dispatcher

struct MuxDispatcher::Core {
  std::shared_ptr<MuxShared> shared;
  MuxCommandQueue::Sender commands;
  MuxIncomingQueue::Receiver incoming;
  MuxControlQueue::Receiver control;
  AsyncTurn incoming_turn;
  AsyncTurn control_turn;
  // One per handles_gone() receiver: the queues end with this core.
  std::mutex gone_mu;
  std::vector<base::Signal::Notifier> gone;  // guarded by gone_mu

  ~Core() {
    // Parked peer-opened streams go first: they hold handles themselves.
    incoming.reset();
    control.reset();
    shared->handle_released(commands);
  }
};

MuxDispatcher MuxDispatcher::create(const asio::any_io_executor& ex, std::unique_ptr<MuxTransport> transport,
                                    MuxOptions options) {
  if (options.clock == nullptr) throw std::invalid_argument("multiplexer options without a clock");
  if (options.max_streams == 0) options.max_streams = 1;
  auto shared = std::make_shared<MuxShared>(options, ex);
  // A relay that keeps the command queue full gets back in once half of it
  // has gone out, not after every frame: one wake-up of its thread for many
  // frames, while the writer still has half a queue to write.
  auto [cmd_tx, cmd_rx] = MuxCommandQueue::create(options.command_queue, options.command_queue / 2);
  auto [in_tx, in_rx] = MuxIncomingQueue::create(options.incoming_queue);
  auto [ctl_tx, ctl_rx] = MuxControlQueue::create(options.control_queue);
  auto core = std::make_shared<Core>();
  core->shared = shared;
  core->commands = cmd_tx;
  shared->wake_writer = cmd_tx;
  core->incoming = std::move(in_rx);
  core->control = std::move(ctl_rx);
  shared->handle_acquired();
  start_mux_driver(shared, std::move(transport), std::move(cmd_rx), std::move(cmd_tx), std::move(in_tx),
                   std::move(ctl_tx));
  return MuxDispatcher(std::move(core));
}

awaitable<Result<MuxStream, MuxError>> MuxDispatcher::open_stream(Bytes open_request) {
  MuxShared& sh = *core_->shared;
  if (!sh.alive.load(std::memory_order_acquire)) co_return err(MuxError::closed());
  if (!budget_try_add(sh.open_streams, 1, sh.max_streams.load(std::memory_order_acquire))) {
    co_return err(MuxError::too_many_streams());
  }

  auto [ev_tx, ev_rx] = MuxEventQueue::create(event_queue_capacity(sh.opts));
  auto counter = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint32_t id = 0;
  for (;;) {
    const std::uint64_t next = sh.next_stream_id.fetch_add(2, std::memory_order_relaxed);
    if (next > 0xFFFFFFFFull) {
      // Identifiers are used up; none is ever reused, so the connection can
      // open nothing more.
      sh.alive.store(false, std::memory_order_release);
      sh.give_stream_back();
      co_return err(MuxError::closed());
    }
    id = static_cast<std::uint32_t>(next);
    const auto reg = sh.register_slot(id, StreamSlot{ev_tx, counter});
    if (reg == MuxShared::Register::Ok) break;
    if (reg == MuxShared::Register::Closed) {
      sh.give_stream_back();
      co_return err(MuxError::closed());
    }
    // Taken by a stream the peer opened: try the next identifier.
  }
  ev_tx.reset();  // the table holds the stream's sender from now on

  // The stream sends on a queue of its own, its OPEN first (an empty queue
  // has room for it), which goes to the writer. The handle exists before
  // that, so that a failed open unregisters the stream (without sending
  // anything).
  auto [frames_tx, frames_rx] = MuxCommandQueue::create(kStreamFrameQueue, kStreamFrameQueue / 2);
  MuxStream stream = MuxShared::make_stream(core_->shared, std::move(frames_tx), std::move(ev_rx), counter, id, {});
  stream.no_reset_on_release_ = true;
  stream.open_state_ = std::make_shared<std::atomic<MuxOpenState>>(MuxOpenState::Queued);
  MuxCommand open{id, kMuxFlagOpen, std::move(open_request), stream.open_state_};
  if (!stream.commands_.try_send(std::move(open)).ok() || !sh.add_stream_queue(id, std::move(frames_rx))) {
    co_return err(MuxError::closed());
  }
  sh.frame_queued();
  stream.no_reset_on_release_ = false;
  co_return std::move(stream);
}

awaitable<Result<void, MuxError>> MuxDispatcher::send_control(Bytes message) {
  if (message.size() > kMaxMuxPayload) {
    co_return err(MuxError::codec(MuxCodecError::payload_too_large(message.size())));
  }
  MuxCommand cmd{0, kMuxFlagData, std::move(message)};
  auto [ec] = co_await core_->commands.async_send(std::move(cmd), as_tuple(use_awaitable));
  if (ec) co_return err(MuxError::closed());
  co_return Result<void, MuxError>{};
}

awaitable<std::optional<Bytes>> MuxDispatcher::recv_control() {
  auto core = core_;
  auto turn = co_await core->control_turn.acquire();
  co_return co_await core->control.async_receive(use_awaitable);
}

awaitable<base::Received<Bytes>> MuxDispatcher::recv_control_until(base::Clock& clock,
                                                                    base::Clock::TimePoint deadline) {
  auto core = core_;
  auto turn = co_await core->control_turn.acquire();
  co_return co_await core->control.async_receive_until(clock, deadline, use_awaitable);
}

MuxDispatcher::Weak MuxDispatcher::weak() const {
  Weak w;
  w.core_ = core_;
  return w;
}

std::optional<MuxDispatcher> MuxDispatcher::Weak::lock() const {
  if (auto core = core_.lock()) return MuxDispatcher(std::move(core));
  return std::nullopt;
}

awaitable<std::optional<MuxStream>> MuxDispatcher::accept_stream() {
  auto core = core_;
  auto turn = co_await core->incoming_turn.acquire();
  co_return co_await core->incoming.async_receive(use_awaitable);
}

asio::any_io_executor MuxDispatcher::executor() const { return core_->shared->executor; }
bool MuxDispatcher::alive() const { return core_->shared->alive.load(std::memory_order_acquire); }
void MuxDispatcher::mark_dead() {
  core_->shared->alive.store(false, std::memory_order_release);
  core_->shared->room_changed();
}

void MuxDispatcher::watch_room(std::function<void()> watch) {
  MuxShared& sh = *core_->shared;
  auto shared_watch = watch ? std::make_shared<const std::function<void()>>(std::move(watch)) : nullptr;
  std::lock_guard lock(sh.room_mu);
  sh.room_watch = std::move(shared_watch);
}

base::Signal::Listener MuxDispatcher::handles_gone() const {
  auto [tx, rx] = base::Signal::create();
  std::lock_guard lock(core_->gone_mu);
  core_->gone.push_back(std::move(tx));
  return std::move(rx);
}

void MuxDispatcher::hold_until_gone(std::shared_ptr<const void> held) {
  MuxShared& sh = *core_->shared;
  std::lock_guard lock(sh.held_mu);
  sh.held.push_back(std::move(held));
}

void MuxDispatcher::retire(std::size_t idle_streams) {
  MuxShared& sh = *core_->shared;
  sh.alive.store(false, std::memory_order_release);
  if (sh.open_streams.load(std::memory_order_acquire) <= idle_streams) sh.request_stop(core_->commands);
  sh.room_changed();
}
void MuxDispatcher::abort() {
  MuxShared& sh = *core_->shared;
  sh.alive.store(false, std::memory_order_release);
  sh.abort_bell.notify();  // a second abort finds the bell rung already
  sh.room_changed();
}

std::optional<base::Clock::TimePoint> MuxDispatcher::silent_since() const {
  const MuxShared& sh = *core_->shared;
  if (sh.held_since.load(std::memory_order_relaxed) != MuxShared::kNotHeld) return std::nullopt;
  return base::Clock::TimePoint(base::Clock::Duration(sh.last_heard.load(std::memory_order_relaxed)));
}

std::size_t MuxDispatcher::open_streams() const { return core_->shared->open_streams.load(); }
std::size_t MuxDispatcher::buffered_bytes() const { return core_->shared->buffered_bytes.load(); }

namespace {
constexpr auto kHeldAfter = std::chrono::milliseconds(250);
}  // namespace

bool MuxDispatcher::reader_held() const {
  // Only a wait that has lasted counts: a bulk transfer whose user is now
  // and then slower than the network makes short ones.
  const MuxShared& sh = *core_->shared;
  const std::int64_t since = sh.held_since.load(std::memory_order_relaxed);
  if (since == MuxShared::kNotHeld) return false;
  const auto now = sh.clock.now().time_since_epoch().count();
  return now - since >= std::chrono::duration_cast<base::Clock::Duration>(kHeldAfter).count();
}
std::size_t MuxDispatcher::spare_buffers() const {
  return core_->shared->spares->count();
}
std::size_t MuxDispatcher::max_streams() const { return core_->shared->max_streams.load(std::memory_order_acquire); }

void MuxDispatcher::limit_streams(std::size_t limit) {
  std::atomic<std::size_t>& max = core_->shared->max_streams;
  limit = std::max<std::size_t>(limit, 1);
  std::size_t cur = max.load(std::memory_order_relaxed);
  while (limit < cur && !max.compare_exchange_weak(cur, limit, std::memory_order_acq_rel)) {
  }
}
bool MuxDispatcher::driver_ended() const { return core_->shared->driver_ended.load(); }

// ---------------------------------------------------------------- stream

MuxStream::MuxStream(MuxStream&& o) noexcept
    : shared_(std::move(o.shared_)),
      commands_(std::move(o.commands_)),
      events_(std::move(o.events_)),
      stream_buffered_(std::move(o.stream_buffered_)),
      open_state_(std::move(o.open_state_)),
      open_payload_(std::move(o.open_payload_)),
      id_(o.id_),
      fin_sent_(o.fin_sent_),
      no_reset_on_release_(o.no_reset_on_release_) {
  o.shared_.reset();
}

MuxStream& MuxStream::operator=(MuxStream&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    o.shared_.reset();
    commands_ = std::move(o.commands_);
    events_ = std::move(o.events_);
    stream_buffered_ = std::move(o.stream_buffered_);
    open_state_ = std::move(o.open_state_);
    open_payload_ = std::move(o.open_payload_);
    id_ = o.id_;
    fin_sent_ = o.fin_sent_;
    no_reset_on_release_ = o.no_reset_on_release_;
  }
  return *this;
}

void MuxStream::mark_drained_here() {
  if (shared_) shared_->mark_quiet(id_);
}

asio::any_io_executor MuxStream::executor() const { return shared_->executor; }
std::size_t MuxStream::connection_streams() const { return shared_->open_streams.load(std::memory_order_relaxed); }

void MuxStream::take_budget_back(const MuxEvent& e) {
  if (e.kind == MuxEvent::Kind::Data && !e.data.empty()) {
    // Only what the stream still counts: a stream reset for holding the
    // reader has had its count taken back by the driver already.
    const std::size_t n = budget_take(*stream_buffered_, e.data.size());
    budget_sub(shared_->buffered_bytes, n);
  }
  // Any event taken makes room in the queue the reader may wait on.
  shared_->budget_returned();
}

void MuxStream::release() {
  if (!shared_) return;
  if (!no_reset_on_release_) {
    // Behind the stream's own frames; then the writer is woken if it waits.
    shared_->schedule_reset(commands_, id_, open_state_.get());
    shared_->frame_queued();
  }
  open_state_.reset();
  // Unregister first, so the driver queues nothing more; then refuse and
  // drain what is queued, giving its budget back.
  shared_->unregister(id_);
  events_.close();
  for (;;) {
    auto item = events_.try_receive();
    if (!item.ok()) break;
    take_budget_back(*item);
  }
  // The reader may wait for this stream's budget: it finds it gone.
  shared_->budget_returned();
  events_.reset();
  // The writer finds the stream's queue ended once it has taken what is in it.
  commands_.reset();
  shared_->handle_released(shared_->wake_writer);
  shared_.reset();
}

awaitable<Result<void, MuxError>> MuxStream::send(Bytes data) {
  // Not a coroutine of its own: the caller awaits the one below directly.
  const std::size_t len = data.size();
  return send(std::move(data), len);
}

awaitable<Result<void, MuxError>> MuxStream::send(Bytes buffer, std::size_t len) {
  len = std::min(len, buffer.size());
  if (len == 0) co_return Result<void, MuxError>{};
  if (len > kMaxMuxPayload) {
    co_return err(MuxError::codec(MuxCodecError::payload_too_large(len)));
  }
  if (!shared_) co_return err(MuxError::closed());
  MuxCommand cmd = MuxCommand::data_of(id_, std::move(buffer), len);
  // Fast path: room in the queue, no waiting operation needed.
  auto now = commands_.try_send_keep(std::move(cmd));
  if (!now.ok()) {
    if (now.error().first == base::TrySendError::Closed) co_return err(MuxError::closed());
    MuxCommand again = std::move(now.error().second);
    auto [ec] = co_await commands_.async_send(std::move(again), as_tuple(use_awaitable));
    if (ec) co_return err(MuxError::closed());
  }
  shared_->frame_queued();
  co_return Result<void, MuxError>{};
}

awaitable<Result<void, MuxError>> MuxStream::send_empty() {
  if (!shared_) co_return err(MuxError::closed());
  MuxCommand cmd{id_, kMuxFlagData, {}};
  auto [ec] = co_await commands_.async_send(std::move(cmd), as_tuple(use_awaitable));
  if (ec) co_return err(MuxError::closed());
  shared_->frame_queued();
  co_return Result<void, MuxError>{};
}

awaitable<Result<void, MuxError>> MuxStream::close() {
  if (fin_sent_) co_return Result<void, MuxError>{};
  if (!shared_) co_return err(MuxError::closed());
  // The stream counts as finished only once its FIN is queued: a close that
  // fails or is cancelled while waiting for room leaves the stream to be
  // reset on release, so the peer never waits on a FIN that was not sent.
  auto now = commands_.try_send_keep(MuxCommand{id_, kMuxFlagFin, {}});
  if (!now.ok()) {
    if (now.error().first == base::TrySendError::Closed) co_return err(MuxError::closed());
    auto [ec] = co_await commands_.async_send(std::move(now.error().second), as_tuple(use_awaitable));
    if (ec) co_return err(MuxError::closed());
  }
  shared_->frame_queued();
  fin_sent_ = true;
  no_reset_on_release_ = true;
  co_return Result<void, MuxError>{};
}

std::optional<base::Received<MuxEvent>> MuxStream::take_queued() {
  // Fast path of both receives: an event already queued (or the end of the
  // stream) needs no waiting operation, and no timer.
  auto ready = events_.try_receive();
  if (ready.ok()) {
    take_budget_back(*ready);
    return base::Received<MuxEvent>{base::ReceiveStatus::Item, std::move(*ready)};
  }
  if (ready.error() == base::TryReceiveError::Ended) return base::Received<MuxEvent>{};
  return std::nullopt;
}

void MuxStream::give_back(base::Bytes payload) {
  if (shared_) shared_->spares->take_back(std::move(payload));
}

std::shared_ptr<base::BufferHome> MuxStream::payload_home() const {
  if (!shared_) return nullptr;
  return shared_->spares;
}

base::Bytes MuxStream::payload_buffer(std::size_t n) {
  return shared_ ? shared_->spares->take(n) : base::Bytes(n);
}

std::optional<MuxItem> MuxStream::try_recv() {
  if (!shared_) return MuxItem{};
  if (auto now = take_queued()) return std::move(now->item);
  return std::nullopt;
}

awaitable<MuxItem> MuxStream::recv() {
  if (!shared_) co_return std::nullopt;
  if (auto now = take_queued()) co_return std::move(now->item);
  std::optional<MuxEvent> item = co_await events_.async_receive(use_awaitable);
  if (item) take_budget_back(*item);
  co_return item;
}

awaitable<base::Received<MuxEvent>> MuxStream::recv_until(base::Clock& clock, base::Clock::TimePoint deadline) {
  if (!shared_) co_return base::Received<MuxEvent>{};
  if (auto now = take_queued()) co_return std::move(*now);
  base::Received<MuxEvent> r = co_await events_.async_receive_until(clock, deadline, use_awaitable);
  if (r.item) take_budget_back(*r.item);
  co_return r;
}

awaitable<base::Received<MuxEvent>> MuxStream::recv_for(base::Clock::Duration timeout) {
  if (!shared_) co_return base::Received<MuxEvent>{};
  co_return co_await recv_until(shared_->clock, shared_->clock.now() + timeout);
}

}  // namespace velt::veil
