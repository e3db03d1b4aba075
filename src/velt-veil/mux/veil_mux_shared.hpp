#pragma once
// State shared by the dispatcher handles, the streams and the driver of one
// multiplexed connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/strand.hpp>

#include "velt/base/buffer_home.hpp"
#include "velt/base/report_every.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::veil {

using MuxCommandQueue = base::BoundedQueue<MuxCommand>;
using MuxEventQueue = base::BoundedQueue<MuxEvent>;
using MuxIncomingQueue = base::BoundedQueue<MuxStream>;
using MuxControlQueue = base::BoundedQueue<base::Bytes>;

// A stream's own queue of the frames it sends, its OPEN first: a stream
// that fills it waits, so each stream's backlog in front of the writer stays
// short. Its user gets back in once half of it has gone out.
inline constexpr std::size_t kStreamFrameQueue = 8;

// A counter that only moves within [0, limit].
bool budget_try_add(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit);
void budget_sub(std::atomic<std::size_t>& counter, std::size_t n);
// Subtracts up to `n` (never below 0) and returns what was subtracted.
std::size_t budget_take(std::atomic<std::size_t>& counter, std::size_t n);

// A stream's event queue holds up to MuxOptions::event_queue data events,
// and one place more, so that the peer's end of the stream always fits
// behind them.
inline std::size_t event_queue_capacity(const MuxOptions& o) { return o.event_queue + 1; }

struct StreamSlot {
  MuxEventQueue::Sender events;
  std::shared_ptr<std::atomic<std::size_t>> stream_buffered;
  // Nothing of this stream waits behind a held reader: the peer has ended
  // its data, or the client drains the stream itself. Guarded by the table lock.
  bool quiet = false;
};

// DATA payload buffers that are done with (received ones that a stream's
// reader handed back or that the adapter side has sent on, sent ones once
// their frame is written), kept to carry later payloads: a busy connection
// then neither allocates, zero-fills nor frees a buffer per frame (and the
// free would often run on another thread than the allocation). A few at
// most; the keepalive tick drops them when none was taken since the tick
// before, so a quiet connection holds none.
class PayloadSpares final : public base::BufferHome {
 public:
  PayloadSpares();
  // A buffer of `n` bytes for a frame's payload, its contents unspecified.
  base::Bytes take(std::size_t n);
  void take_back(base::Bytes payload) noexcept override;
  void drop_unused();
  std::size_t count() const;

 private:
  mutable std::mutex mu_;
  std::vector<base::Bytes> spares_;  // guarded by mu_
  bool used_ = false;                // since the last tick; guarded by mu_
};

// An asynchronous turn: callers wait in line (FIFO) and hold the turn until
// their guard goes away. Built on a one-slot queue whose senders wait for room.
class AsyncTurn {
 public:
  AsyncTurn();
  class Guard {
   public:
    explicit Guard(AsyncTurn* t) : t_(t) {}
    Guard(Guard&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    AsyncTurn* t_;
  };
  asio::awaitable<Guard> acquire();

 private:
  base::BoundedQueue<char>::Sender enter_;
  base::BoundedQueue<char>::Receiver leave_;
};

struct MuxShared {
  MuxShared(MuxOptions o, asio::any_io_executor ex);

  const MuxOptions opts;
  base::Clock& clock;
  const asio::any_io_executor executor;  // where relays and timers run

  // Stream table.
  std::mutex table_mu;
  bool table_closed = false;  // set by the end sequence: nothing registers after it
  std::unordered_map<std::uint32_t, StreamSlot> table;

  std::atomic<std::uint64_t> next_stream_id;
  // Registered streams allowed; starts at the options' limit and may only be
  // lowered (to what the peer agreed to carry).
  std::atomic<std::size_t> max_streams;
  std::atomic<std::size_t> open_streams{0};
  std::atomic<std::size_t> buffered_bytes{0};
  std::atomic<bool> alive{true};
  std::atomic<bool> driver_ended{false};

  // Live dispatcher cores and stream handles; the driver stops at zero.
  std::atomic<std::size_t> handles{0};
  std::atomic<bool> stop_requested{false};

  // RST frames that found the command queue full; the writer sends them.
  std::mutex resets_mu;
  std::vector<std::uint32_t> pending_resets;
  std::atomic<bool> has_pending_resets{false};

  // The reader's wake-up while it waits for budget: stream users ring it
  // when they give budget back or go away, but only while the reader has
  // said it waits, so the common path costs one atomic load.
  std::atomic<bool> reader_waits_for_budget{false};
  base::Signal::Notifier budget_bell;
  base::Signal::Listener budget_bell_rx;  // the driver's reader only

  // DATA payload buffers that are done with, kept to carry later payloads
  // (see PayloadSpares). Shared with the buffers lent out of it, which may
  // come back after the connection has gone.
  const std::shared_ptr<PayloadSpares> spares = std::make_shared<PayloadSpares>();

  // The dispatcher's room watcher (see MuxDispatcher::watch_room).
  std::mutex room_mu;
  std::shared_ptr<const std::function<void()>> room_watch;

  // What MuxDispatcher::hold_until_gone was given: released with this state,
  // when the driver and every handle and stream are gone.
  std::mutex held_mu;
  std::vector<std::shared_ptr<const void>> held;  // guarded by held_mu

  // Throttles the warning about dropped control messages.
  base::ReportEvery control_drop_report{std::chrono::seconds(10)};

  // Wakes the writer through the connection's queue (see frame_queued,
  // request_stop).
  MuxCommandQueue::Sender wake_writer;
  // The writer's wake-up while it waits for frames: a stream that queues a
  // frame on its own queue rings it, but only while the writer has said it
  // waits, so the common path costs one fence and one atomic load.
  std::atomic<bool> writer_waits{false};
  // Called after a frame was queued on a stream's own queue.
  void frame_queued();

  // The own queues of streams opened here, on their way to the writer
  // (which takes them with the frames queued on the connection's queue).
  std::mutex new_queues_mu;
  bool new_queues_closed = false;  // set by the end sequence; guarded by new_queues_mu
  std::vector<std::pair<std::uint32_t, MuxCommandQueue::Receiver>> new_queues;  // guarded by new_queues_mu
  std::atomic<bool> has_new_queues{false};
  // Hands the writer the own queue of stream `id`; false once the driver has
  // ended (the stream can send nothing).
  bool add_stream_queue(std::uint32_t id, MuxCommandQueue::Receiver queue);

  // Called after budget was given back or a stream went away: wakes the
  // reader if it waits for budget.
  void budget_returned();

  // Calls the room watcher, if any, outside every lock of this connection.
  void room_changed();
  // One registered stream fewer (a counted open that did not go through, or
  // a stream that went away): tells the room watcher.
  void give_stream_back();

  // Removes `id` from the table; true (and one stream fewer) if it was there.
  bool unregister(std::uint32_t id);
  // Registers a new slot unless the table is closed or `id` is taken.
  enum class Register : std::uint8_t { Ok, Closed, Taken };
  Register register_slot(std::uint32_t id, StreamSlot slot);
  std::optional<StreamSlot> lookup(std::uint32_t id);
  bool registered(std::uint32_t id);
  // Notes that nothing of `id` waits behind a held reader (StreamSlot::quiet).
  void mark_quiet(std::uint32_t id);
  // Whether a stream other than `id` is registered that is not quiet: one
  // that may have frames waiting behind the reader.
  bool others_receiving(std::uint32_t id);
  // The registered stream with the most unread data, if any holds some.
  std::optional<std::pair<std::uint32_t, StreamSlot>> largest_unread();

  // When the reader began its current wait for a stream's room, as clock
  // ticks since the clock's epoch; kNotHeld while it does not wait.
  static constexpr std::int64_t kNotHeld = INT64_MAX;
  std::atomic<std::int64_t> held_since{kNotHeld};

  // When the reader last heard from the peer (a frame arrived) or came back
  // from waiting for a stream's room, as clock ticks since the clock's
  // epoch; the connection's start at first. Silence counts from here.
  std::atomic<std::int64_t> last_heard;
  void heard() { last_heard.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Rung by MuxDispatcher::abort: the driver closes the connection at once,
  // whatever is still queued or being written.
  base::Signal::Notifier abort_bell;
  base::Signal::Listener abort_bell_rx;  // the driver's ticker only

  // Sends RST for `id` without waiting: through the command queue when it
  // has room, else through the pending set that the writer flushes (or, for
  // a stream whose OPEN has not left yet, by withdrawing that OPEN).
  void schedule_reset(MuxCommandQueue::Sender& commands, std::uint32_t id,
                      std::atomic<MuxOpenState>* open_state = nullptr);

  // Builds the handle of a registered stream (for open_stream and for
  // streams the peer opens).
  static MuxStream make_stream(std::shared_ptr<MuxShared> shared, MuxCommandQueue::Sender commands,
                               MuxEventQueue::Receiver events,
                               std::shared_ptr<std::atomic<std::size_t>> stream_buffered, std::uint32_t id,
                               base::Bytes open_payload);

  // Ends the driver once it has written what is queued (it is woken through
  // `commands`).
  void request_stop(MuxCommandQueue::Sender& commands);

  void handle_acquired() { handles.fetch_add(1, std::memory_order_relaxed); }
  // The last handle going away stops the driver (it is woken through
  // `commands`, a sender the departing handle still holds).
  void handle_released(MuxCommandQueue::Sender& commands);
};

// Starts the driver task; the shared state must be fully set up.
void start_mux_driver(std::shared_ptr<MuxShared> shared, std::unique_ptr<MuxTransport> transport,
                      MuxCommandQueue::Receiver commands, MuxCommandQueue::Sender own_commands,
                      MuxIncomingQueue::Sender incoming, MuxControlQueue::Sender control);


}  // namespace velt::veil
