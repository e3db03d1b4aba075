/*
 * Checks which executor make_strand_on gives back for a scheduler, and that work posted to it runs
 * there in order. The result is type-erased, so the tests look inside it with target_type, compare
 * the context it reports and compare executors for equality. An ordinary io_context is expected to
 * give a new strand at each call, while a SingleThreadContext or a worker is expected to give back
 * the executor passed in.
 */
#include "velt/base/strand.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "velt/base/worker_threads.hpp"

namespace velt::base {
namespace {

using ContextStrand = asio::strand<asio::io_context::executor_type>;
using TrackedStrand = asio::strand<
    asio::io_context::basic_executor_type<std::allocator<void>, asio::detail::io_context_bits::outstanding_work_tracked>>;
using WrappedStrand = asio::strand<asio::any_io_executor>;

TEST(MakeStrandOn, BuildsOverTheSchedulersOwnExecutorWhereItCanAndRunsOnThatScheduler) {
  asio::io_context ctx;
  const asio::any_io_executor plain = ctx.get_executor();
  const asio::any_io_executor tracked = asio::prefer(plain, asio::execution::outstanding_work.tracked);
  // Another executor type: a strand (built here over the context's own type).
  const asio::any_io_executor other = asio::make_strand(ctx.get_executor());
  struct Case {
    std::string name;
    asio::any_io_executor from;
    // A reference because type_info cannot be copied; the objects typeid names live until the
    // program ends.
    const std::type_info& made;
  };
  const std::vector<Case> cases = {
      {"io_context executor", plain, typeid(ContextStrand)},
      {"work-tracking io_context executor", tracked, typeid(TrackedStrand)},
      {"any other executor", other, typeid(WrappedStrand)},
  };
  for (const Case& c : cases) {
    const asio::any_io_executor strand = make_strand_on(c.from);
    EXPECT_TRUE(strand.target_type() == c.made) << c.name << ": " << strand.target_type().name();
    EXPECT_EQ(&asio::query(strand, asio::execution::context), &asio::query(c.from, asio::execution::context))
        << c.name;
    // Handlers posted to it run on the context, in order.
    std::vector<int> order;
    // The inner post comes before push_back(1) on purpose: a strand runs one handler at a time, so
    // 2 must wait until the outer handler returns. An executor that ran posted work inline would
    // give {2, 1}.
    asio::post(strand, [&] {
      asio::post(strand, [&] { order.push_back(2); });
      order.push_back(1);
    });
    ctx.restart();
    // `tracked` counts as outstanding work for the whole test, so run() would not return here and
    // run_one() would block once the queue is empty. The loop therefore leaves as soon as both
    // numbers are in.
    for (int i = 0; i < 10 && order.size() < 2; ++i) ctx.run_one();
    EXPECT_EQ(order, (std::vector<int>{1, 2})) << c.name;
  }
}

TEST(MakeStrandOn, StrandsAreDistinct) {
  asio::io_context ctx;
  const asio::any_io_executor a = make_strand_on(ctx.get_executor());
  const asio::any_io_executor b = make_strand_on(ctx.get_executor());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
}

// A single-threaded scheduler (each worker's) is run by one thread: work
// placed "on a strand" there goes to the scheduler itself. Any other
// io_context still gets a strand.
TEST(MakeStrandOn, ASingleThreadedSchedulerIsItsOwnStrand) {
  asio::io_context other;
  SingleThreadContext alone;
  WorkerThreads workers(2);
  std::vector<asio::any_io_executor> homes = {alone.get_executor()};
  for (std::size_t i = 0; i < workers.size(); ++i) homes.push_back(workers.executor(i));
  for (std::size_t i = 0; i < homes.size(); ++i) {
    // Work tracking makes this a different executor value, so it must come back with its tracking
    // intact, not as the plain home.
    const asio::any_io_executor tracked = asio::prefer(homes[i], asio::execution::outstanding_work.tracked);
    EXPECT_TRUE(make_strand_on(homes[i]) == homes[i]) << i;
    EXPECT_TRUE(make_strand_on(tracked) == tracked) << i;
  }
  EXPECT_FALSE(runs_on_one_thread(other));
  EXPECT_TRUE(make_strand_on(other.get_executor()).target_type() == typeid(ContextStrand));
}

}  // namespace
}  // namespace velt::base
