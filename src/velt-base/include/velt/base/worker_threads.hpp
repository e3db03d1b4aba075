#pragma once
// The program's worker threads: one single-threaded scheduler (io_context)
// per thread. A connection lives on one of them (its home), where its tasks
// resume one another without waking another thread. An upstream
// connection's home runs its multiplexer driver, which reads, opens, seals
// and writes the records of all its streams; the relay of a tunnelled
// transfer runs there too, or, while there are threads to spare, on a
// thread of its own beside it (see the tunnel relay).
//
// New homes are handed out in turn by `next_home`, one turn for each kind of
// resident: an upstream connection carries the driver of all its streams
// for as long as it lives, so upstream connections are spread over the
// workers evenly whatever the number of accepted connections placed between
// two of them.
// The set is found through the executor a task runs on: each worker's
// scheduler knows the set it belongs to, so there is no process-wide set
// (the program's is owned by its start-up context). Code that runs on no
// worker (tests with their own io_context) gets its own executor back, so
// code that places connections works either way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velt::base {

// What a new home is for; each kind goes round the workers on its own turn.
// The adapter's packet loop (VPN mode), which takes every captured packet
// for as long as the program runs, goes round from the last worker down:
// upstream connections start at the first, so the busiest of them (the
// earliest) do not share its thread.
enum class Resident : std::uint8_t { Accepted, Upstream, Adapter };

// A scheduler run by one thread, with its shutdown reachable, so that a set
// of them can drop every one's tasks while all of them still exist (a task
// on one may hold sockets of another).
struct SingleThreadContext : asio::io_context {
  SingleThreadContext();
  using asio::io_context::shutdown;
};

// Whether `context` is a SingleThreadContext.
bool runs_on_one_thread(asio::io_context& context);

class WorkerThreads {
 public:
  // `count` (at least 1) schedulers; next_home hands out from this set to
  // whatever runs on one of them.
  explicit WorkerThreads(std::size_t count);
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Stops the threads, then drops every pending task of every scheduler
  // before any scheduler is destroyed (a task on one may hold sockets of
  // another).
  ~WorkerThreads();

  std::size_t size() const { return workers_.size(); }
  // The first scheduler: the main routine runs there.
  asio::io_context& main_context() { return workers_.front()->context; }
  asio::any_io_executor executor(std::size_t i) { return workers_[i]->context.get_executor(); }
  // The next scheduler in the turn of `kind`. An accepted connection skips
  // the workers held by a HomeClaim while some worker has none.
  asio::any_io_executor next(Resident kind);
  // The claim count of the worker whose scheduler runs `ex`; null when no
  // worker does.
  std::atomic<std::size_t>* claims_of(const asio::any_io_executor& ex);

  // Runs the first scheduler on the calling thread and each other one on a
  // thread of its own, until stop(); then joins the threads.
  void run();
  // Makes run() return; safe from any thread.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Runs `each` once on every scheduler's thread, then `after` once on the
  // thread of the last of them to finish. Safe from any thread; returns at
  // once. Schedulers stopped first drop both.
  void on_each(std::function<void()> each, std::function<void()> after);

 private:
  struct Worker {
    SingleThreadContext context;
    asio::executor_work_guard<asio::io_context::executor_type> keep{context.get_executor()};
    std::atomic<std::size_t> claims{0};  // live HomeClaims on this worker
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turns_[3] = {0, 0, 0};  // by Resident
  std::atomic<bool> stopped_{false};
};

// The worker set whose scheduler runs `ex`; null when no worker's does.
WorkerThreads* worker_set_of(const asio::any_io_executor& ex);

// WorkerThreads::on_each of the worker set `ex` runs on; false, and nothing
// run, when `ex` is no worker's.
bool on_every_worker(const asio::any_io_executor& ex, std::function<void()> each, std::function<void()> after);

// The home of a new connection of `kind` placed from `here`: the next worker
// in that kind's turn of the set `here` runs on, or `here` itself when it is
// no worker's.
asio::any_io_executor next_home(const asio::any_io_executor& here, Resident kind);

// Held by a resident that keeps its worker's thread busy for as long as it
// lives (a multiplexed connection's driver, which reads, opens, seals and
// writes every record of its connection): while it exists, new accepted
// connections go to the other workers as long as some worker holds no
// claim, so that their work does not share the thread with it. Does
// nothing for an executor that is no worker's.
class HomeClaim {
 public:
  explicit HomeClaim(const asio::any_io_executor& ex);
  ~HomeClaim();
  HomeClaim(const HomeClaim&) = delete;
  HomeClaim& operator=(const HomeClaim&) = delete;

 private:
  std::atomic<std::size_t>* claims_ = nullptr;
};

// The number of workers of the set `here` runs on; 0 when it is no worker's.
std::size_t worker_count(const asio::any_io_executor& here);

}  // namespace velt::base
