/*
 * Turns deadlines into callbacks and awaitable waits over two sources of time: an asio timer per
 * alarm, or a manual time that moves only in advance(), which runs what became due. A sleep's
 * attempt() arms one alarm through Deadline and parks the waiter; the alarm's callback marks the
 * deadline expired and wakes the waiter, and the next attempt() reports the result. Alarms are set
 * with the sleep's mutex held, so neither clock runs a callback inside set_alarm().
 */
#include "velt/base/clock.hpp"

#include <map>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "velt/base/strand.hpp"

namespace velt::base {

std::int64_t Clock::unix_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

asio::awaitable<void> Clock::sleep_until(TimePoint at) {
  co_await async_sleep_until(at, asio::use_awaitable);
}

// An asio awaitable starts only when awaited, so the duration counts from then, not from the call.
asio::awaitable<void> Clock::sleep_for(Duration d) {
  co_await async_sleep_until(now() + d, asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// SystemClock

namespace {

// The timer lives on a strand of its own, so that cancelling it from the
// alarm's owner never races its completion.
class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(const asio::any_io_executor& ex, Clock::TimePoint at, std::function<void()> fire)
      : strand_(make_strand_on(ex)), timer_(std::make_shared<asio::steady_timer>(strand_, at)) {
    timer_->async_wait([t = timer_, fire = std::move(fire)](std::error_code ec) {
      if (!ec) fire();
    });
  }
  ~TimerAlarm() override {
    // Only requests the cancellation: a completion already queued on the strand still fires, so
    // the callback must cope with its alarm being gone.
    asio::post(strand_, [t = std::move(timer_)] { t->cancel(); });
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::unique_ptr<Alarm> SystemClock::set_alarm(const asio::any_io_executor& ex, TimePoint at,
                                              std::function<void()> fire) {
  return std::make_unique<TimerAlarm>(ex, at, std::move(fire));
}

// ---------------------------------------------------------------------------
// ManualClock

struct ManualClock::Core {
  mutable std::mutex mu;
  TimePoint now{std::chrono::hours(1)};
  WallTime wall;
  std::uint64_t next_id = 1;
  // Deadline, then order of setting.
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> alarms;
};

namespace {

class ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::weak_ptr<ManualClock::Core> core, std::pair<Clock::TimePoint, std::uint64_t> key)
      : core_(std::move(core)), key_(key) {}
  ~ManualAlarm() override;

 private:
  std::weak_ptr<ManualClock::Core> core_;
  std::pair<Clock::TimePoint, std::uint64_t> key_;
};

// An alarm that has already been handed to the executor.
class FiredAlarm final : public Alarm {};

}  // namespace

ManualAlarm::~ManualAlarm() {
  if (auto core = core_.lock()) {
    // Declared outside the locked block, so the callback's captures are destroyed with the mutex
    // released and may come back to this clock.
    std::function<void()> dropped;
    {
      std::lock_guard lock(core->mu);
      auto it = core->alarms.find(key_);
      if (it != core->alarms.end()) {
        dropped = std::move(it->second);
        core->alarms.erase(it);
      }
    }
  }
}

ManualClock::ManualClock(WallTime wall_start) : core_(std::make_shared<Core>()) {
  core_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(core_->mu);
  return core_->wall;
}

std::unique_ptr<Alarm> ManualClock::set_alarm(const asio::any_io_executor& ex, TimePoint at,
                                              std::function<void()> fire) {
  std::unique_lock lock(core_->mu);
  // A deadline already reached goes to the executor at once and can no longer be withdrawn; a
  // later one does not use `ex` and runs inside advance().
  if (at <= core_->now) {
    lock.unlock();
    asio::post(ex, std::move(fire));
    return std::make_unique<FiredAlarm>();
  }
  auto key = std::make_pair(at, core_->next_id++);
  core_->alarms.emplace(key, std::move(fire));
  return std::make_unique<ManualAlarm>(core_, key);
}

void ManualClock::advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(core_->mu);
    core_->now += d;
    core_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    // UINT64_MAX takes in the alarms due exactly now: 5 s after the start at 3600 s, keys (3605 s,
    // 1) and (3605 s, 2) go and (3606 s, 3) stays.
    auto end = core_->alarms.upper_bound({core_->now, UINT64_MAX});
    for (auto it = core_->alarms.begin(); it != end; ++it) due.push_back(std::move(it->second));
    core_->alarms.erase(core_->alarms.begin(), end);
  }
  // Runs in deadline order with the mutex released: sleeps call into the clock holding their own
  // mutex, which their callbacks also take, so locking here could deadlock.
  for (auto& fire : due) fire();
}

std::size_t ManualClock::pending_alarms() const {
  std::lock_guard lock(core_->mu);
  return core_->alarms.size();
}

// ---------------------------------------------------------------------------
// Waiting for a deadline

namespace detail {

// True once the deadline has passed. The caller holds the mutex under which the callback sets
// `expired`. Without a waiter this only polls and arms nothing.
bool Deadline::passed_or_arm(Waiter* self, std::function<void()> on_fire) {
  if (expired) return true;
  if (alarm) return false;
  if (clock->now() >= at) {
    expired = true;
    return true;
  }
  if (self) alarm = clock->set_alarm(self->executor(), at, std::move(on_fire));
  return false;
}

std::optional<std::tuple<std::error_code>> SleepBody::attempt(Waiter* self) {
  std::unique_ptr<Alarm> released;
  std::unique_lock lock(st_->mu);
  const bool self_cancelled = self && self->cancelled;
  if (self_cancelled || st_->deadline.expired) {
    // Expiry wins over cancellation: when both have happened, the sleep succeeds.
    const bool cancelled = self_cancelled && !st_->deadline.expired;
    released = std::move(st_->deadline.alarm);
    lock.unlock();
    released.reset();
    return std::tuple<std::error_code>(cancelled ? asio::error::operation_aborted
                                                 : std::error_code());
  }
  // The state owns the alarm, so a strong reference in the callback would keep an abandoned sleep
  // alive until its deadline.
  std::weak_ptr<State> weak = st_;
  if (st_->deadline.passed_or_arm(self, [weak] {
        auto st = weak.lock();
        if (!st) return;
        WaiterPtr w;
        {
          std::lock_guard lock(st->mu);
          st->deadline.expired = true;
          w = std::move(st->waiter);
        }
        wake(std::move(w));
      })) {
    return std::tuple<std::error_code>();
  }
  // Parked under the same lock that armed the alarm, so a callback firing at once still finds the
  // waiter.
  if (self) st_->waiter = self->shared_from_this();
  return std::nullopt;
}

// True when the waiter was still parked and is now removed, so the alarm will not wake it; false
// when the callback took it first or it never parked.
bool SleepBody::cancel(Waiter& self) {
  std::lock_guard lock(st_->mu);
  self.cancelled = true;
  if (!st_->waiter) return false;
  st_->waiter.reset();
  return true;
}

}  // namespace detail
}  // namespace velt::base
