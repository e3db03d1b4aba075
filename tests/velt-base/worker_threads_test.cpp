#include "velt/base/worker_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velt::base {
namespace {

using namespace std::chrono_literals;

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Stops `workers` after `limit` so that a test that goes wrong still ends;
// true when the watchdog had to do it.
std::shared_ptr<bool> watchdog(WorkerThreads& workers, std::chrono::seconds limit) {
  auto fired = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(workers.main_context(), limit);
  timer->async_wait([timer, fired, &workers](std::error_code ec) {
    if (ec) return;
    *fired = true;
    workers.stop();
  });
  return fired;
}

// Code that runs on no worker places new homes where it runs, even while a
// worker set exists: the set is reached through a worker's own executor.
TEST(WorkerThreads, FromNoWorkerNewHomesAreWhereThePlacingCodeRuns) {
  asio::io_context ioc;
  for (Resident kind : {Resident::Accepted, Resident::Upstream, Resident::Adapter}) {
    EXPECT_EQ(next_home(ioc.get_executor(), kind), asio::any_io_executor(ioc.get_executor()));
  }
  EXPECT_EQ(worker_count(ioc.get_executor()), 0u);
  WorkerThreads workers(2);
  for (Resident kind : {Resident::Accepted, Resident::Upstream, Resident::Adapter}) {
    EXPECT_EQ(next_home(ioc.get_executor(), kind), asio::any_io_executor(ioc.get_executor()));
  }
  EXPECT_EQ(worker_count(ioc.get_executor()), 0u);
  EXPECT_EQ(worker_count(workers.executor(1)), 2u);
  EXPECT_EQ(worker_set_of(workers.executor(1)), &workers);
  EXPECT_EQ(worker_set_of(ioc.get_executor()), nullptr);
}

// Each kind of resident goes round the workers on its own turn: upstream
// connections land on every worker in turn however many accepted
// connections are placed between two of them (and the other way round).
// The adapter's loop goes round the other way, from the last worker.
TEST(WorkerThreads, EachKindGoesToEveryWorkerInItsOwnTurn) {
  struct Case {
    const char* name;
    std::vector<Resident> order;
  };
  const Resident A = Resident::Accepted;
  const Resident U = Resident::Upstream;
  const Resident D = Resident::Adapter;
  const std::vector<Case> cases{
      {"upstream only", {U, U, U, U, U, U}},
      {"accepted only", {A, A, A, A, A, A}},
      {"alternating", {A, U, A, U, A, U, A, U, A, U, A, U}},
      {"two accepted per upstream", {A, A, U, A, A, U, A, A, U, A, A, U}},
      {"bursts", {U, A, A, A, A, A, U, U, A, U, A, A, A, A, U, U}},
      {"adapter between the others", {D, U, A, D, U, A, D, U, A, D}},
  };
  for (const Case& c : cases) {
    WorkerThreads workers(3);
    ASSERT_EQ(workers.size(), 3u);
    // Placed from the first worker: the set's turn decides, not where the
    // placing code runs.
    const asio::any_io_executor here = workers.executor(0);
    std::size_t seen[3] = {0, 0, 0};
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const Resident kind = c.order[i];
      std::size_t& n = seen[static_cast<std::size_t>(kind)];
      const std::size_t expected = kind == Resident::Adapter ? 2 - n % 3 : n % 3;
      EXPECT_EQ(context_of(next_home(here, kind)), context_of(workers.executor(expected)))
          << c.name << ": placement " << i;
      ++n;
    }
  }
}

// Accepted connections go round the workers that hold no HomeClaim (in
// their turn, evenly), round all of them once every worker is claimed, and
// back to a worker once its last claim is gone. Upstream connections keep
// their plain turn. A claim on no worker's executor changes nothing.
TEST(WorkerThreads, AcceptedConnectionsAvoidClaimedWorkers) {
  asio::io_context other;
  WorkerThreads workers(3);
  const asio::any_io_executor here = workers.executor(0);
  // The workers (by index) of the next `n` accepted placements.
  auto accepted = [&](std::size_t n) {
    std::vector<std::size_t> got;
    for (std::size_t k = 0; k < n; ++k) {
      const auto* ctx = context_of(next_home(here, Resident::Accepted));
      for (std::size_t i = 0; i < workers.size(); ++i) {
        if (ctx == context_of(workers.executor(i))) got.push_back(i);
      }
    }
    return got;
  };
  auto count = [](const std::vector<std::size_t>& got, std::size_t i) {
    return static_cast<std::size_t>(std::count(got.begin(), got.end(), i));
  };
  {
    const HomeClaim nobody(other.get_executor());
    const auto got = accepted(6);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(count(got, i), 2u) << "worker " << i;
  }
  {
    const HomeClaim first(workers.executor(0));
    const auto got = accepted(8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(count(got, 0), 0u);
    EXPECT_EQ(count(got, 1), 4u);
    EXPECT_EQ(count(got, 2), 4u);
    {
      // Claims count: a second one on the same worker, and one on another.
      const HomeClaim again(workers.executor(0));
      const HomeClaim second(workers.executor(1));
      EXPECT_EQ(accepted(4), (std::vector<std::size_t>{2, 2, 2, 2}));
      const HomeClaim third(workers.executor(2));
      const auto all = accepted(6);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(count(all, i), 2u) << "all claimed, worker " << i;
      // Upstream connections are placed as if nothing were claimed.
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(context_of(next_home(here, Resident::Upstream)), context_of(workers.executor(k)));
      }
    }
    // `again` is gone but `first` still holds worker 0.
    EXPECT_EQ(count(accepted(4), 0), 0u);
  }
  const auto freed = accepted(6);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(count(freed, i), 2u) << "freed, worker " << i;
}

TEST(WorkerThreads, EachSchedulerRunsOnAThreadOfItsOwn) {
  WorkerThreads workers(3);
  auto fired = watchdog(workers, 30s);
  std::mutex mu;
  std::vector<std::thread::id> ran(3);
  int done = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(workers.executor(i), [&, i] {
      std::lock_guard lock(mu);
      ran[i] = std::this_thread::get_id();
      if (++done == 3) workers.stop();
    });
  }
  workers.run();
  EXPECT_FALSE(*fired);
  ASSERT_EQ(done, 3);
  EXPECT_EQ(ran[0], std::this_thread::get_id());  // the first one on the caller's thread
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 3u);
}

// `each` once on every worker's thread, and `after` once, on one of those
// threads, only when every `each` has run; from no worker nothing runs.
TEST(WorkerThreads, OnEachVisitsEveryWorkerThenRunsAfterOnce) {
  asio::io_context other;
  EXPECT_FALSE(on_every_worker(other.get_executor(), [] { ADD_FAILURE() << "ran without workers"; },
                               [] { ADD_FAILURE() << "ran without workers"; }));
  for (std::size_t count : {1u, 4u}) {
    WorkerThreads workers(count);
    auto fired = watchdog(workers, 30s);
    std::mutex mu;
    std::vector<std::thread::id> visited;
    std::vector<std::thread::id> threads(count);
    std::size_t visited_when_after = 0;
    int afters = 0;
    std::size_t known = 0;
    for (std::size_t i = 0; i < count; ++i) {
      asio::post(workers.executor(i), [&, i] {
        std::lock_guard lock(mu);
        threads[i] = std::this_thread::get_id();
        // Once every thread is known, the visit starts from one of them.
        if (++known == count) {
          EXPECT_TRUE(on_every_worker(
              workers.executor(i),
              [&] {
                std::lock_guard inner(mu);
                visited.push_back(std::this_thread::get_id());
              },
              [&] {
                std::lock_guard inner(mu);
                visited_when_after = visited.size();
                ++afters;
                workers.stop();
              }));
        }
      });
    }
    workers.run();
    EXPECT_FALSE(*fired) << count;
    EXPECT_EQ(afters, 1) << count;
    EXPECT_EQ(visited_when_after, count) << count;
    EXPECT_EQ(std::multiset<std::thread::id>(visited.begin(), visited.end()),
              std::multiset<std::thread::id>(threads.begin(), threads.end()))
        << count;
  }
}

// A task of one worker suspended while it holds a socket of another: the
// sockets' scheduler must outlive the dropping of that task (AddressSanitizer
// reports it otherwise).
TEST(WorkerThreads, PendingTasksAreDroppedBeforeAnySchedulerGoes) {
  auto workers = std::make_unique<WorkerThreads>(2);
  auto fired = watchdog(*workers, 30s);
  auto suspended = std::make_shared<bool>(false);
  {
    // The socket the task takes is made in this block, so that the moved-from
    // object is gone before the workers: destroying it still takes its
    // scheduler's socket service (on Windows, the service's lock and list of
    // sockets), which must not have been freed.
    asio::ip::tcp::socket held(workers->main_context());
    {
      asio::ip::tcp::acceptor listener(workers->main_context(), {asio::ip::address_v4::loopback(), 0});
      held.connect(listener.local_endpoint());
    }
    asio::co_spawn(
        workers->executor(1),
        [](asio::ip::tcp::socket s, std::shared_ptr<bool> flag, WorkerThreads* w) -> asio::awaitable<void> {
          asio::steady_timer long_wait(co_await asio::this_coro::executor, 1h);
          asio::post(w->main_context(), [flag, w] {
            *flag = true;
            w->stop();
          });
          co_await long_wait.async_wait(asio::use_awaitable);
          s.close();
        }(std::move(held), suspended, workers.get()),
        asio::detached);
  }
  workers->run();
  EXPECT_FALSE(*fired);
  EXPECT_TRUE(*suspended);
  workers.reset();
}

}  // namespace
}  // namespace velt::base
