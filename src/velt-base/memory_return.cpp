#include "velt/base/memory_return.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "velt/base/worker_threads.hpp"

namespace velt::base {

void BurstTracker::opened() {
  ++live_;
  if (live_ > peak_) peak_ = live_;
}

bool BurstTracker::closed() {
  if (live_ > 0) --live_;
  ++ended_;
  const bool burst_over = peak_ >= burst_ && ended_ >= burst_ && live_ <= peak_ / 2;
  const bool drained = draining_ && live_ == 0;
  if (!burst_over && !drained) return false;
  draining_ = live_ > 0;
  peak_ = live_;
  ended_ = 0;
  return true;
}

namespace {

std::mutex g_mu;
BurstTracker g_tracker;  // guarded by g_mu

}  // namespace

namespace {

// Asio keeps a couple of freed blocks of each purpose (operations,
// coroutine frames, handlers, ...) for reuse by the thread that runs a
// scheduler. A request larger than any kept block makes it free one of
// them, and a block that large is never kept when given back, so as many
// such requests as a purpose keeps blocks empty its share.
template <typename Purpose>
void drop_recycled(asio::detail::thread_info_base* thread) {
  using asio::detail::thread_info_base;
  constexpr std::size_t kLargerThanKept = 4096;  // more than 255 of Asio's largest size units
  for (int i = 0; i < Purpose::cache_size; ++i) {
    void* block = thread_info_base::allocate(Purpose(), thread, kLargerThanKept);
    thread_info_base::deallocate(Purpose(), thread, block, kLargerThanKept);
  }
}

void drop_scheduler_recycled_blocks() {
  using asio::detail::thread_info_base;
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  drop_recycled<thread_info_base::default_tag>(thread);
  drop_recycled<thread_info_base::awaitable_frame_tag>(thread);
  drop_recycled<thread_info_base::executor_function_tag>(thread);
  drop_recycled<thread_info_base::cancellation_signal_tag>(thread);
  drop_recycled<thread_info_base::parallel_group_tag>(thread);
}

// The blocks taken from the caches of the threads visited so far.
class TakenBlocks {
 public:
  TakenBlocks() = default;
  TakenBlocks(const TakenBlocks&) = delete;
  TakenBlocks& operator=(const TakenBlocks&) = delete;
  // Blocks of a visit that never completed (the workers stopped first).
  ~TakenBlocks() {
    for (void* block : blocks_) std::free(block);
    for (void* block : tops_) std::free(block);
  }

  void take_from_this_thread() {
    drop_scheduler_recycled_blocks();
    std::vector<void*> mine;
    take_thread_cached_blocks(mine);
    void* top = take_heap_top_block();
    std::lock_guard<std::mutex> lock(mu_);
    blocks_.insert(blocks_.end(), mine.begin(), mine.end());
    if (top != nullptr) tops_.push_back(top);
  }

  void give_all_back() {
    std::vector<void*> all;
    std::vector<void*> tops;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(blocks_);
      tops.swap(tops_);
    }
    free_past_thread_caches(all);
    return_free_heap_memory();
    free_returning_heap_tops(tops);
  }

 private:
  std::mutex mu_;
  std::vector<void*> blocks_;  // guarded by mu_
  std::vector<void*> tops_;    // one per thread visited (take_heap_top_block); guarded by mu_
};

}  // namespace

void return_memory_after_burst(const asio::any_io_executor& ex) {
  auto taken = std::make_shared<TakenBlocks>();
  const bool posted = on_every_worker(ex, [taken] { taken->take_from_this_thread(); },
                                      [taken] { taken->give_all_back(); });
  if (posted) return;
  taken->take_from_this_thread();
  taken->give_all_back();
}

std::shared_ptr<const void> return_memory_when_released(const asio::any_io_executor& ex) {
  return std::shared_ptr<const void>(nullptr, [ex](const void*) { return_memory_after_burst(ex); });
}

LiveConnection::LiveConnection(asio::any_io_executor ex) : ex_(std::move(ex)) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_tracker.opened();
}

LiveConnection::~LiveConnection() {
  bool burst_over = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    burst_over = g_tracker.closed();
  }
  if (burst_over) return_memory_after_burst(ex_);
}

}  // namespace velt::base
