/*
 * Runs a fixed set of io_contexts, one thread each, and deals out their executors in turn. Each
 * scheduler carries a service that marks it, so code holding just an executor can find the set and
 * claim count behind it. run() uses the calling thread for the first worker and returns once
 * stop() has ended the others and they are joined. For an executor outside a set, the free
 * functions fall back to the same executor, a count of 0 or false.
 */
#include "velt/base/worker_threads.hpp"

#include <utility>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace velt::base {

namespace {

// Marks a scheduler as a SingleThreadContext (a service is what any
// io_context can be asked about).
class OneThreadMark final : public asio::execution_context::service {
 public:
  // Asio tells services apart by this object, so each mark type needs its own.
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
};

// Marks a worker's scheduler with the set it belongs to and its claim count:
// whatever runs there finds its worker set through its own executor.
class WorkerMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WorkerMark(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
  // Set once, before the scheduler runs anything.
  WorkerThreads* set = nullptr;
  std::atomic<std::size_t>* claims = nullptr;
};

const WorkerMark* worker_mark_of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& context = asio::query(ex, asio::execution::context);
  // use_service would create a service that is absent, marking a foreign context with a null set;
  // hence the check first.
  if (!asio::has_service<WorkerMark>(context)) return nullptr;
  return &asio::use_service<WorkerMark>(context);
}

}  // namespace

SingleThreadContext::SingleThreadContext() : asio::io_context(1) { asio::make_service<OneThreadMark>(*this); }

bool runs_on_one_thread(asio::io_context& context) { return asio::has_service<OneThreadMark>(context); }

WorkerThreads::WorkerThreads(std::size_t count) {
  // next() divides by the count and run() needs a first worker, so the set is never empty.
  if (count == 0) count = 1;
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    auto& mark = asio::make_service<WorkerMark>(workers_.back()->context);
    mark.set = this;
    mark.claims = &workers_.back()->claims;
  }
}

WorkerThreads::~WorkerThreads() {
  stop();
  // All contexts stop before one is shut down, and all are shut down while every worker still
  // exists: dropping pending tasks can destroy a HomeClaim, which writes to a worker's count.
  for (auto& w : workers_) w->context.stop();
  for (auto& w : workers_) w->context.shutdown();
}

asio::any_io_executor WorkerThreads::next(Resident kind) {
  std::atomic<std::size_t>& turn = turns_[static_cast<std::size_t>(kind)];
  const std::size_t n = workers_.size();
  if (kind == Resident::Accepted) {
    // A claimed worker uses up its turn, so the others still take theirs
    // in order.
    for (std::size_t tries = 0; tries < n; ++tries) {
      const std::size_t i = turn.fetch_add(1, std::memory_order_relaxed) % n;
      // The count only steers placement and guards no other data, so relaxed order is enough; a
      // claim made at the same moment may be missed.
      if (workers_[i]->claims.load(std::memory_order_relaxed) == 0) return workers_[i]->context.get_executor();
    }
    // Every worker is claimed: the plain turn.
  }
  std::size_t i = turn.fetch_add(1, std::memory_order_relaxed) % n;
  // Adapters are dealt from the far end: with 4 workers, turns 0, 1, 2 give workers 3, 2, 1.
  if (kind == Resident::Adapter) i = n - 1 - i;
  return workers_[i]->context.get_executor();
}

std::atomic<std::size_t>* WorkerThreads::claims_of(const asio::any_io_executor& ex) {
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (auto& w : workers_) {
    if (context == &w->context) return &w->claims;
  }
  return nullptr;
}

// Outside a worker set there is nothing to count, and the claim does nothing.
HomeClaim::HomeClaim(const asio::any_io_executor& ex) {
  if (const WorkerMark* mark = worker_mark_of(ex)) claims_ = mark->claims;
  if (claims_ != nullptr) claims_->fetch_add(1, std::memory_order_relaxed);
}

// The worker outlives every task it runs (its tasks are dropped before the
// workers go), so the count is still there.
HomeClaim::~HomeClaim() {
  if (claims_ != nullptr) claims_->fetch_sub(1, std::memory_order_relaxed);
}

void WorkerThreads::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_.size() - 1);
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([w = workers_[i].get()] { w->context.run(); });
  }
  workers_.front()->context.run();
  // The first worker's return does not end the others; without this the joins could wait forever.
  stop();
  for (auto& t : threads) t.join();
}

void WorkerThreads::stop() {
  // Only the first caller goes on, so `keep` is reset once even when several threads stop the set.
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) {
    w->keep.reset();
    w->context.stop();
  }
}

// `each` runs on all workers, possibly at once, so it must bear concurrent calls. `after` runs
// once, on whichever worker finishes last; if a worker stops before its visit, `after` never runs.
void WorkerThreads::on_each(std::function<void()> each, std::function<void()> after) {
  struct Visit {
    std::function<void()> each;
    std::function<void()> after;
    std::atomic<std::size_t> left;
  };
  auto visit = std::make_shared<Visit>();
  visit->each = std::move(each);
  visit->after = std::move(after);
  visit->left.store(workers_.size(), std::memory_order_relaxed);
  for (auto& w : workers_) {
    asio::post(w->context, [visit] {
      visit->each();
      // Acquire-release order lets `after` see what `each` wrote on the other workers.
      if (visit->left.fetch_sub(1, std::memory_order_acq_rel) == 1) visit->after();
    });
  }
}

WorkerThreads* worker_set_of(const asio::any_io_executor& ex) {
  const WorkerMark* mark = worker_mark_of(ex);
  return mark == nullptr ? nullptr : mark->set;
}

// False means neither function will run.
bool on_every_worker(const asio::any_io_executor& ex, std::function<void()> each, std::function<void()> after) {
  WorkerThreads* w = worker_set_of(ex);
  if (w == nullptr || w->stopped()) return false;
  w->on_each(std::move(each), std::move(after));
  return true;
}

asio::any_io_executor next_home(const asio::any_io_executor& here, Resident kind) {
  if (WorkerThreads* w = worker_set_of(here)) return w->next(kind);
  return here;
}

std::size_t worker_count(const asio::any_io_executor& here) {
  const WorkerThreads* w = worker_set_of(here);
  return w == nullptr ? 0 : w->size();
}

}  // namespace velt::base
