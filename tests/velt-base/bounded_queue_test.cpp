/*
 * Checks a bounded queue with many senders and one receiver: order, waiting for room, closing, the
 * end of the stream, cancellation, timeouts and races. Tests of exact wake-up steps poll an
 * io_context by hand, so completions run only where the test says so; the coroutine tests go
 * through run_async_test. Most timed receives use a ManualClock, which moves only when advanced.
 * The "Ready" tests compare the number of handlers a context runs with that of an empty coroutine,
 * and the race tests feed numbered items from one strand to a consumer on another.
 */
#include "velt/base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using testing::run_async_test;
using testing::spawn;
using testing::yield_now;
using testing::yield_until;
using namespace std::chrono_literals;
using Queue = BoundedQueue<int>;

constexpr auto kWatchdog = 30s;

// Receives one item (or the end) and compares it with `want`.
awaitable<void> expect_next(Queue::Receiver& rx, std::optional<int> want, const char* why = "") {
  auto got = co_await rx.async_receive();
  EXPECT_EQ(got, want) << why;
}

TEST(BoundedQueue, TrySendTellsFullFromClosed) {
  auto [tx, rx] = Queue::create(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send_keep(3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().first, TrySendError::Full);
  EXPECT_EQ(full.error().second, 3) << "the refused item is handed back";
  EXPECT_EQ(rx.len(), 2u);
  auto first = rx.try_receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(tx.try_send(3).ok());
  // The buffer holds 2 and 3 at this point, so the queue is both full and closed. Closed has to
  // win, because a sender told Full could go on retrying for nothing.
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), TrySendError::Closed);
}

// The second argument is the refill mark, the fill level at which waiting senders are let in. It
// must lie below the capacity, so a capacity of 1 allows only 0.
TEST(BoundedQueue, ZeroCapacityAndARefillMarkNotBelowItAreRefused) {
  EXPECT_THROW(Queue::create(0), std::invalid_argument);
  EXPECT_THROW(Queue::create(4, 4), std::invalid_argument);
  EXPECT_THROW(Queue::create(4, 5), std::invalid_argument);
  EXPECT_NO_THROW(Queue::create(4, 3));
  EXPECT_NO_THROW(Queue::create(1, 0));
}

TEST(BoundedQueue, TryReceiveTellsEmptyFromEnded) {
  auto [tx, rx] = Queue::create(4);
  auto empty = rx.try_receive();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), TryReceiveError::Empty);
  ASSERT_TRUE(tx.try_send(7).ok());
  // The last sender goes while 7 is still buffered. The item must come out first, and only then
  // does the result turn from an item into Ended.
  tx.reset();
  auto item = rx.try_receive();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(*item, 7);
  auto ended = rx.try_receive();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), TryReceiveError::Ended);
}

TEST(BoundedQueue, SenderWaitsForRoomAndItemsKeepTheirOrder) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(2);
    std::atomic<int> sent{0};
    // The sender and counter are parameters, not captures: a coroutine's frame keeps its
    // parameters, but reaches captures through the lambda object, which may be gone by the time it
    // resumes.
    auto producer = [](Queue::Sender tx, std::atomic<int>& sent) -> awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        co_await tx.async_send(i);
        sent.fetch_add(1);
      }
    };
    auto ex = co_await asio::this_coro::executor;
    auto done = spawn(ex, producer(tx, sent));
    // The producer now holds the only sender. If this handle stayed alive, the receive loop below
    // would never see the end.
    tx.reset();
    // Only two items fit; the producer stays blocked on the third.
    {
      std::function<bool()> pred = [&] { return sent.load() == 2; };
      const bool ok = co_await yield_until(pred);
      EXPECT_TRUE(ok);
    }
    // A count of 2 might be only a passing state, so the producer gets 200 more turns in which a
    // third send could wrongly get through.
    for (int i = 0; i < 200; ++i) co_await yield_now();
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(rx.len(), 2u);
    std::vector<int> got;
    while (auto item = co_await rx.async_receive()) got.push_back(*item);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    // The end can arrive only after the producer's handle is destroyed, which is after its last
    // increment, so the count is settled even before the join.
    EXPECT_EQ(sent.load(), 5);
    co_await done.join();
  });
}

// Without a refill mark, a waiting sender gets in as soon as one item left.
TEST(BoundedQueue, WaitingSendersGetInAtTheFirstRoomByDefault) {
  asio::io_context io;
  auto [tx, rx] = Queue::create(2);
  ASSERT_TRUE(tx.try_send(0).ok());
  ASSERT_TRUE(tx.try_send(1).ok());
  std::vector<int> completed;
  for (int item : {10, 11}) {
    // The handler is bound to io, so it runs only inside io.poll(). That lets the test separate
    // the moment an item enters the buffer from the moment its sender is told.
    tx.async_send(item, asio::bind_executor(io, [&completed, item](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      completed.push_back(item);
    }));
  }
  io.poll();
  EXPECT_TRUE(completed.empty());
  ASSERT_TRUE(rx.try_receive().ok());
  // Taking item 0 moved 10 into the freed slot within the same call, so the length is back at 2
  // although the handler for 10 has not run yet.
  EXPECT_EQ(rx.len(), 2u);
  io.poll();
  EXPECT_EQ(completed, (std::vector<int>{10}));
  ASSERT_TRUE(rx.try_receive().ok());
  io.poll();
  EXPECT_EQ(completed, (std::vector<int>{10, 11}));
}

// With a refill mark, waiting senders get in only once the buffer has
// drained to it, all that fit at once and in their order; meanwhile no
// other send overtakes them, even with room in the buffer.
TEST(BoundedQueue, WaitingSendersGetInAtTheRefillMarkAndAreNotOvertaken) {
  asio::io_context io;
  // Capacity 4 with a refill mark of 2. The buffer starts as 0 to 3, and 10, 11 and 12 wait behind
  // it.
  auto [tx, rx] = Queue::create(4, 2);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  std::vector<int> completed;
  for (int item : {10, 11, 12}) {
    tx.async_send(item, asio::bind_executor(io, [&completed, item](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      completed.push_back(item);
    }));
  }
  io.poll();  // the three sends find the buffer full and wait
  EXPECT_TRUE(completed.empty());

  std::vector<int> got;
  // A failed ASSERT in here returns from the lambda only, not from the test.
  auto take = [&] {
    auto item = rx.try_receive();
    ASSERT_TRUE(item.ok());
    got.push_back(*item);
  };
  take();  // three left: above the mark, so nobody gets in
  EXPECT_EQ(rx.len(), 3u);
  // One slot is free, but 10, 11 and 12 were there first. Letting 99 in would put it ahead of
  // them.
  auto overtaking = tx.try_send(99);
  ASSERT_FALSE(overtaking.ok());
  EXPECT_EQ(overtaking.error(), TrySendError::Full) << "room, but senders wait";
  io.poll();
  EXPECT_TRUE(completed.empty());

  take();  // two left: at the mark, so the first two waiters get in, as many as fit
  EXPECT_EQ(rx.len(), 4u);
  io.poll();
  EXPECT_EQ(completed, (std::vector<int>{10, 11}));

  take();
  take();  // at the mark again: the last one gets in, and then there is room for anyone
  io.poll();
  EXPECT_EQ(completed, (std::vector<int>{10, 11, 12}));
  // Taking two items left 10 and 11 buffered, 12 joined them, and nobody waits any more. The
  // fourth slot is therefore open to try_send again.
  EXPECT_TRUE(tx.try_send(13).ok());
  while (rx.len() > 0) take();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13}));
}

TEST(BoundedQueue, EndsOnlyAfterEverySenderIsGoneAndTheBufferIsDrained) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(8);
    // Copying adds a sender, while moving hands over the one that `copy` held. If the moved-from
    // handle still counted, the end expected below would never come.
    Queue::Sender copy = tx;
    Queue::Sender moved = std::move(copy);
    co_await tx.async_send(1);
    co_await moved.async_send(2);
    tx.reset();
    co_await moved.async_send(3);
    co_await expect_next(rx, std::optional<int>(1));
    // One sender is still alive: an empty queue waits rather than ends.
    co_await expect_next(rx, std::optional<int>(2));
    co_await expect_next(rx, std::optional<int>(3));
    auto ex = co_await asio::this_coro::executor;
    // A real pause on an empty queue, so that an end wrongly triggered by tx.reset() has time to
    // show before the check for Empty.
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(use_awaitable);
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
    co_await moved.async_send(4);
    moved.reset();
    co_await expect_next(rx, std::optional<int>(4));
    co_await expect_next(rx, std::nullopt);
    co_await expect_next(rx, std::nullopt, "the end is reported again");
  });
}

TEST(BoundedQueue, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    auto ex = co_await asio::this_coro::executor;
    auto drop_later = [](Queue::Sender tx) -> awaitable<void> {
      // These turns give the receive below time to start waiting, so that the reset has to wake it
      // rather than being found on arrival.
      for (int i = 0; i < 20; ++i) co_await yield_now();
      tx.reset();
    };
    // Moves the only sender into the coroutine, so its reset is the one that ends the queue.
    asio::co_spawn(ex, drop_later(std::move(tx)), asio::detached);
    co_await expect_next(rx, std::nullopt);
  });
}

TEST(BoundedQueue, SendFailsAtOnceWhenTheReceiverIsGone) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    co_await tx.async_send(1);
    auto ex = co_await asio::this_coro::executor;
    // A sender waiting for room fails when the receiver goes.
    auto blocked = spawn(ex, tx.async_send(2, as_tuple(use_awaitable)));
    {
      std::function<bool()> pred = [&] { return tx.len() == 1; };
      const bool ok = co_await yield_until(pred);
      EXPECT_TRUE(ok);
    }
    // Gives the spawned send time to reach its wait for room. Item 1 occupies the only slot and
    // nobody takes it, so the send cannot complete before the receiver goes.
    for (int i = 0; i < 50; ++i) co_await yield_now();
    rx.reset();
    auto [ec] = co_await blocked.join();
    EXPECT_EQ(ec, QueueError::Closed);
    auto [ec2] = co_await tx.async_send(3, as_tuple(use_awaitable));
    EXPECT_EQ(ec2, QueueError::Closed);
    EXPECT_EQ(ec2.message(), "queue closed");
    EXPECT_TRUE(tx.is_closed());
  });
}

TEST(BoundedQueue, CloseRefusesSendersButLetsTheReceiverDrain) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    co_await tx.async_send(1);
    co_await tx.async_send(2);
    // Unlike reset(), close() keeps the receiver usable. Sends are refused from here on although
    // two of the four slots are free, and items 1 and 2 can still be received.
    rx.close();
    auto [ec] = co_await tx.async_send(3, as_tuple(use_awaitable));
    EXPECT_EQ(ec, QueueError::Closed);
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::Closed);
    co_await expect_next(rx, std::optional<int>(1));
    co_await expect_next(rx, std::optional<int>(2));
    co_await expect_next(rx, std::nullopt, "ends although a sender is alive");
  });
}

TEST(BoundedQueue, CancelledReceiveTakesNothing) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    auto ex = co_await asio::this_coro::executor;
    // The signal must outlive the operation bound to its slot, and emit() must not run at the same
    // time as that operation is being started or completed.
    asio::cancellation_signal sig;
    auto pending = spawn(
        ex, rx.async_receive(asio::bind_cancellation_slot(sig.slot(), as_tuple(use_awaitable))));
    for (int i = 0; i < 10; ++i) co_await yield_now();
    // The item arrives and the cancellation follows before the receiver
    // resumes: the receive must either deliver it or leave it queued.
    EXPECT_TRUE(tx.try_send(42).ok());
    sig.emit(asio::cancellation_type::terminal);
    auto [ec, item] = co_await pending.join();
    // Either side may win. If the cancellation does, 42 must still be at the front of the queue;
    // if the item does, the buffer must be empty. Losing 42 or delivering it twice fails in both
    // branches.
    if (ec) {
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_FALSE(item.has_value());
      co_await expect_next(rx, std::optional<int>(42));
    } else {
      EXPECT_EQ(item, std::optional<int>(42));
      EXPECT_EQ(rx.len(), 0u);
    }
  });
}

TEST(BoundedQueue, CancelledSendLeavesTheQueueUnchanged) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    co_await tx.async_send(1);
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal sig;
    auto pending = spawn(
        ex, tx.async_send(2, asio::bind_cancellation_slot(sig.slot(), as_tuple(use_awaitable))));
    // Lets the send of 2 start waiting behind item 1, so that the cancellation hits a queued
    // sender.
    for (int i = 0; i < 10; ++i) co_await yield_now();
    sig.emit(asio::cancellation_type::terminal);
    auto [ec] = co_await pending.join();
    EXPECT_EQ(ec, asio::error::operation_aborted);
    // With the last sender gone, the queue must end right after item 1. A 2 left behind among the
    // waiting sends would turn up in place of the end.
    tx.reset();
    co_await expect_next(rx, std::optional<int>(1));
    co_await expect_next(rx, std::nullopt, "the cancelled item never arrives");
  });
}

TEST(BoundedQueue, SecondConcurrentReceiveIsRefused) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    auto ex = co_await asio::this_coro::executor;
    auto first = spawn(ex, rx.async_receive());
    for (int i = 0; i < 10; ++i) co_await yield_now();
    // The refusal comes back at once as an error and must not disturb the receive already waiting,
    // which still gets the 5 sent afterwards.
    auto [ec, item] = co_await rx.async_receive(as_tuple(use_awaitable));
    EXPECT_EQ(ec, QueueError::ReceiveInProgress);
    co_await tx.async_send(5);
    {
      auto got = co_await first.join();
      EXPECT_EQ(got, std::optional<int>(5));
    }
  });
}

TEST(BoundedQueue, MoveOnlyItems) {
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    // A unique_ptr cannot be copied, so a copy anywhere on the path from sender to receiver would
    // fail to compile.
    auto [tx, rx] = BoundedQueue<std::unique_ptr<std::string>>::create(1);
    co_await tx.async_send(std::make_unique<std::string>("frame"));
    auto item = co_await rx.async_receive();
    EXPECT_TRUE(item && *item);
    // EXPECT does not stop the test, so the dereference needs its own guard. ASSERT cannot be used
    // here, because it expands to a plain `return`, which a coroutine does not allow.
    if (item && *item) {
      EXPECT_EQ(**item, "frame");
    }
  });
}

// Destroying a context whose coroutines still wait on queues destroys those
// coroutines (and so the queue handles they hold) instead of leaking them.
TEST(BoundedQueue, DestroyingTheContextReleasesWaitingCoroutines) {
  // Counts destroyed coroutine frames. Each coroutine declares its Flag before its queue handles,
  // so the handles are destroyed first and the count rises only once they are gone.
  struct Flag {
    std::atomic<int>* destroyed;
    ~Flag() { destroyed->fetch_add(1); }
  };
  // The counter and the clock are declared outside the block because destroying the context
  // destroys the frames, which still use both.
  std::atomic<int> destroyed{0};
  ManualClock clock;
  {
    asio::io_context ctx;
    auto receiver = [](std::atomic<int>* d) -> awaitable<void> {
      Flag flag{d};
      auto [tx, rx] = Queue::create(1);
      co_await rx.async_receive();  // its own sender is alive: waits forever
    };
    auto sender = [](std::atomic<int>* d) -> awaitable<void> {
      Flag flag{d};
      auto [tx, rx] = Queue::create(1);
      co_await tx.async_send(1);
      co_await tx.async_send(2);  // nobody receives: waits forever
    };
    auto timed = [](std::atomic<int>* d, ManualClock& clock) -> awaitable<void> {
      Flag flag{d};
      auto [tx, rx] = Queue::create(1);
      co_await rx.async_receive_for(clock, 1h);
    };
    asio::co_spawn(ctx, receiver(&destroyed), asio::detached);
    asio::co_spawn(ctx, sender(&destroyed), asio::detached);
    asio::co_spawn(ctx, timed(&destroyed, clock), asio::detached);
    // Drives all three coroutines to the point where they wait. The checks that follow confirm
    // that none has finished and that only the timed one has set an alarm.
    for (int i = 0; i < 100; ++i) ctx.poll();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(clock.pending_alarms(), 1u);
  }
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

// ---------------------------------------------------------------------------
// Timed receive on a manual clock

TEST(BoundedQueueTimed, TimesOutOnlyWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    auto ex = co_await asio::this_coro::executor;
    auto pending = spawn(ex, rx.async_receive_for(clock, 5s));
    {
      // The clock must not move before the alarm is set. If advance(4s) came first, the deadline
      // would fall at 9s, the clock would stop at 5s and the join would never return.
      std::function<bool()> pred = [&] { return clock.pending_alarms() == 1; };
      const bool ok = co_await yield_until(pred);
      EXPECT_TRUE(ok);
    }
    clock.advance(4s);
    for (int i = 0; i < 20; ++i) co_await yield_now();
    // Brings the clock to exactly 5s. Reaching the deadline is enough to time out; it need not be
    // passed.
    clock.advance(1s);
    auto r = co_await pending.join();
    EXPECT_EQ(r.status, ReceiveStatus::TimedOut);
    EXPECT_FALSE(r.item.has_value());

    // An item that is already there wins even over a zero timeout.
    co_await tx.async_send(9);
    auto now = co_await rx.async_receive_for(clock, 0s);
    EXPECT_EQ(now.status, ReceiveStatus::Item);
    EXPECT_EQ(now.item, std::optional<int>(9));

    // An item arriving before the deadline is delivered and the alarm goes.
    auto waiting = spawn(ex, rx.async_receive_for(clock, 5s));
    {
      std::function<bool()> pred = [&] { return clock.pending_alarms() == 1; };
      const bool ok = co_await yield_until(pred);
      EXPECT_TRUE(ok);
    }
    co_await tx.async_send(10);
    auto got = co_await waiting.join();
    EXPECT_EQ(got.status, ReceiveStatus::Item);
    EXPECT_EQ(got.item, std::optional<int>(10));
    EXPECT_EQ(clock.pending_alarms(), 0u);

    tx.reset();
    // The queue is empty and has no sender left, so the receive reports Ended without the clock
    // being advanced.
    auto end = co_await rx.async_receive_for(clock, 5s);
    EXPECT_EQ(end.status, ReceiveStatus::Ended);
  });
}

// ---------------------------------------------------------------------------
// Operations that find their item or room already there complete in place:
// no handler is posted for them.

// The handlers a fresh single-threaded context runs for `body`, started on
// the context itself or on a strand of it.
std::size_t handlers_run(bool on_strand, const std::function<awaitable<void>()>& body) {
  asio::io_context io;
  // Carries an exception out of the coroutine, so that a body that throws is reported as a failure
  // instead of just giving an odd count.
  std::exception_ptr failure;
  auto done = [&failure](std::exception_ptr e) { failure = e; };
  if (on_strand) {
    asio::co_spawn(asio::make_strand(io), body(), done);
  } else {
    asio::co_spawn(io, body(), done);
  }
  // A count left over from an earlier body could reach the limit partway through this one, and the
  // handler posted then would spoil the comparison.
  detail::ready_run = 0;  // a fresh run of in-place completions on this thread
  const std::size_t n = io.run();
  if (failure) ADD_FAILURE() << "the body threw";
  return n;
}

TEST(BoundedQueueReady, ReadyOperationsPostNothing) {
  constexpr int kOps = 8;
  // The send-then-receive case completes two operations per round, 16 in all. They must stay below
  // the limit, at which a ready operation stops completing in place.
  static_assert(2 * kOps < detail::kReadyRunLimit);
  // Holds a function rather than a started coroutine, because each body runs twice, once on the
  // context and once on a strand.
  struct Case {
    const char* name;
    std::function<awaitable<void>()> body;
  };
  const Case cases[] = {
      {"send with room",
       []() -> awaitable<void> {
         auto [tx, rx] = Queue::create(kOps);
         for (int i = 0; i < kOps; ++i) co_await tx.async_send(i);
         EXPECT_EQ(rx.len(), static_cast<std::size_t>(kOps));
       }},
      {"receive of buffered items",
       []() -> awaitable<void> {
         auto [tx, rx] = Queue::create(kOps);
         for (int i = 0; i < kOps; ++i) EXPECT_TRUE(tx.try_send(i).ok());
         for (int i = 0; i < kOps; ++i) EXPECT_EQ(co_await rx.async_receive(), std::optional<int>(i));
         EXPECT_EQ(rx.len(), 0u);
       }},
      {"send then receive, as tuples",
       []() -> awaitable<void> {
         auto [tx, rx] = Queue::create(1);
         // Each round empties the single slot again, so neither the send nor the receive ever has
         // to wait.
         for (int i = 0; i < kOps; ++i) {
           auto [sent] = co_await tx.async_send(i, as_tuple(use_awaitable));
           EXPECT_FALSE(sent);
           auto [ec, item] = co_await rx.async_receive(as_tuple(use_awaitable));
           EXPECT_FALSE(ec);
           EXPECT_EQ(item, std::optional<int>(i));
         }
       }},
      {"receive of the end",
       []() -> awaitable<void> {
         auto [tx, rx] = Queue::create(2);
         EXPECT_TRUE(tx.try_send(1).ok());
         tx.reset();
         EXPECT_EQ(co_await rx.async_receive(), std::optional<int>(1));
         EXPECT_EQ(co_await rx.async_receive(), std::nullopt);
         EXPECT_EQ(co_await rx.async_receive(), std::nullopt);
       }},
      {"send to a closed queue",
       []() -> awaitable<void> {
         auto [tx, rx] = Queue::create(2);
         rx.close();
         auto [ec] = co_await tx.async_send(1, as_tuple(use_awaitable));
         EXPECT_EQ(ec, QueueError::Closed);
         bool threw = false;
         try {
           co_await tx.async_send(2);
         } catch (const std::system_error& e) {
           threw = e.code() == QueueError::Closed;
         }
         EXPECT_TRUE(threw) << "use_awaitable throws the error as before";
       }},
      {"timed receive of a buffered item sets no alarm",
       []() -> awaitable<void> {
         ManualClock clock;
         auto [tx, rx] = Queue::create(kOps);
         for (int i = 0; i < kOps; ++i) EXPECT_TRUE(tx.try_send(i).ok());
         for (int i = 0; i < kOps; ++i) {
           auto r = co_await rx.async_receive_for(clock, 5s);
           EXPECT_EQ(r.status, ReceiveStatus::Item);
           EXPECT_EQ(r.item, std::optional<int>(i));
           EXPECT_EQ(clock.pending_alarms(), 0u);
         }
         // The buffer is drained by now, so this checks that a zero timeout on an empty queue also
         // finishes in place.
         auto late = co_await rx.async_receive_for(clock, 0s);
         EXPECT_EQ(late.status, ReceiveStatus::TimedOut);
       }},
      {"sleep until a passed instant",
       []() -> awaitable<void> {
         ManualClock clock;
         // Taken before the clock moves on by 1s, so each sleep below is already due when it
         // starts.
         const auto at = clock.now();
         clock.advance(1s);
         for (int i = 0; i < kOps; ++i) co_await clock.sleep_until(at);
         EXPECT_EQ(clock.pending_alarms(), 0u);
       }},
  };
  for (const bool on_strand : {false, true}) {
    // The cost of starting and finishing an empty coroutine, measured separately for each kind of
    // executor because a strand may run handlers of its own. Anything above it comes from the
    // queue or the clock.
    const std::size_t bare = handlers_run(on_strand, []() -> awaitable<void> { co_return; });
    for (const Case& c : cases) {
      EXPECT_EQ(handlers_run(on_strand, c.body), bare) << c.name << (on_strand ? " on a strand" : "");
    }
  }
}

// A receive that has to wait still completes on its own executor, once.
TEST(BoundedQueueReady, WaitingReceivePostsItsCompletion) {
  const std::size_t bare = handlers_run(false, []() -> awaitable<void> { co_return; });
  const std::size_t waited = handlers_run(false, []() -> awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    auto ex = co_await asio::this_coro::executor;
    // The lambda is a temporary that is gone after this statement, so the sender is passed as a
    // parameter, which the coroutine frame keeps.
    asio::co_spawn(ex, [](Queue::Sender tx) -> awaitable<void> {
      EXPECT_TRUE(tx.try_send(3).ok());
      co_return;
    }(std::move(tx)), asio::detached);
    EXPECT_EQ(co_await rx.async_receive(), std::optional<int>(3));
  });
  EXPECT_GT(waited, bare);
}

// A coroutine that keeps finding items ready still lets the other tasks of
// its executor run, and its run of in-place completions does not nest.
TEST(BoundedQueueReady, ALongRunOfReadyItemsLetsOtherTasksRun) {
  // Large enough that completions nested inside one another would be likely to exhaust the stack.
  constexpr int kItems = 100000;
  for (const bool on_strand : {false, true}) {
    asio::io_context io;
    auto ex = on_strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
    auto [tx, rx] = Queue::create(kItems);
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    // All items are buffered and no sender remains, so each receive, including the one that
    // reports the end, finds its result ready.
    tx.reset();
    bool other_ran = false;
    int longest_run = 0;  // items received in a row while the other task had no turn
    int received = 0;
    bool in_order = true;
    // Here the lambda itself goes to co_spawn, which keeps it alive, so captures are fine. The
    // locals it refers to outlive io.run() below, and as one thread runs everything, they need no
    // atomics.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      int run = 0;
      while (auto item = co_await rx.async_receive()) {
        if (*item != received) in_order = false;
        ++received;
        // The other task has had a turn since the last item, so the streak starts over and the
        // current item counts as its first.
        if (other_ran) {
          other_ran = false;
          run = 0;
        }
        longest_run = std::max(longest_run, ++run);
      }
    }, asio::detached);
    // The other task: takes a turn whenever it gets one, until the end.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      // Without this condition the task would go on yielding for ever and io.run() would not
      // return.
      while (received < kItems) {
        other_ran = true;
        co_await yield_now();
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(received, kItems);
    EXPECT_TRUE(in_order);
    EXPECT_LE(longest_run, static_cast<int>(detail::kReadyRunLimit) + 1) << (on_strand ? "strand" : "context");
  }
}

// ---------------------------------------------------------------------------
// Races of receive against a timer with a concurrent producer: every item
// arrives exactly once and in order.

constexpr int kRaceItems = 100000;

// Only the consumer changes these while the race runs, and race() reads them after run_async_test
// returns, so plain integers do.
struct RaceTally {
  int received = 0;
  int timeouts = 0;
  int rounds = 0;
  bool in_order = true;
};

// Owns its sender, so the queue ends for the consumer once the last item is sent and this
// coroutine is gone.
awaitable<void> produce(Queue::Sender tx, int count) {
  for (int i = 0; i < count; ++i) {
    // Alternate waiting sends with short bursts of try_send.
    if (i % 3 == 0) {
      // A refused try_send has not queued i, so the waiting send has to deliver it. With both,
      // each number is still sent exactly once.
      if (!tx.try_send(i).ok()) co_await tx.async_send(i);
    } else {
      co_await tx.async_send(i);
    }
  }
}

void record(RaceTally& tally, int item) {
  // Items are numbered from 0, so the next one must equal the count received so far. After 0 and
  // 1, a 3 arrives while 2 is expected and the order is marked as broken; a repeated item shows up
  // in the same way.
  if (item != tally.received) tally.in_order = false;
  ++tally.received;
}

// Receive cancelled through a cancellation slot by a timer on the same strand.
awaitable<void> consume_with_signal(Queue::Receiver& rx, RaceTally& tally) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Caps the loop at 2,000,000 rounds, so a queue that lost its end, or kept timing out, fails the
  // checks instead of looping for ever.
  while (tally.rounds < 20 * kRaceItems) {
    ++tally.rounds;
    // Each round gets its own signal, shared with the timer's handler. A handler from the last
    // round may already be queued when timer.cancel() is called; it then fires its own old signal
    // and cannot cancel the next receive.
    auto sig = std::make_shared<asio::cancellation_signal>();
    // Runs through 0 to 6 microseconds, so the expiry falls before, around and after the arrival
    // of an item.
    timer.expires_after(std::chrono::microseconds(tally.rounds % 7));
    timer.async_wait([sig](std::error_code ec) {
      if (!ec) sig->emit(asio::cancellation_type::terminal);
    });
    auto [ec, item] =
        co_await rx.async_receive(asio::bind_cancellation_slot(sig->slot(), as_tuple(use_awaitable)));
    timer.cancel();
    // A cancelled receive must come back without an item. The next round then has to find that
    // item still queued, or record() will notice the gap.
    if (ec == asio::error::operation_aborted) {
      EXPECT_FALSE(item.has_value());
      ++tally.timeouts;
      continue;
    }
    EXPECT_FALSE(ec) << ec.message();
    // No error and no item means the end of the queue.
    if (!item) break;
    record(tally, *item);
  }
}

// Receive with a timeout.
awaitable<void> consume_with_timeout(Queue::Receiver& rx, RaceTally& tally) {
  while (tally.rounds < 20 * kRaceItems) {
    ++tally.rounds;
    auto r = co_await rx.async_receive_for(velt::testing::real_clock(), std::chrono::microseconds(tally.rounds % 7));
    if (r.status == ReceiveStatus::TimedOut) {
      ++tally.timeouts;
      continue;
    }
    if (r.status == ReceiveStatus::Ended) break;
    EXPECT_TRUE(r.item.has_value());
    if (r.item) record(tally, *r.item);
  }
}

template <typename Consume>
void race(Consume consume) {
  RaceTally tally;
  run_async_test(4, 240s, [&]() -> awaitable<void> {
    // Only four slots, so sender and receiver keep having to wait for each other.
    auto [tx, rx] = Queue::create(4);
    auto ex = co_await asio::this_coro::executor;
    // Each side has its own strand: the receive and its timer never run at the same time, while
    // the producer may run in parallel with both. The && waits for both sides, which keeps rx
    // alive for as long as the consumer refers to it.
    co_await (asio::co_spawn(asio::make_strand(ex), consume(rx, tally), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), produce(std::move(tx), kRaceItems),
                             use_awaitable));
  });
  EXPECT_EQ(tally.received, kRaceItems);
  EXPECT_TRUE(tally.in_order);
  // A round yields at most one item, so 100,000 items need at least as many rounds.
  EXPECT_GE(tally.rounds, kRaceItems);
  ::testing::Test::RecordProperty("timeouts", tally.timeouts);
}

TEST(BoundedQueueRace, CancelledReceivesLoseNoItem) { race(consume_with_signal); }

// The timer belongs to the queue operation here, so an expiry comes back as the TimedOut status
// rather than as an operation_aborted error.
TEST(BoundedQueueRace, TimedReceivesLoseNoItem) { race(consume_with_timeout); }

}  // namespace
}  // namespace velt::base
