#include "velt/client/upstream/heartbeat.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "velt/base/output.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client {
namespace {

using veil::TwxpControl;

bool busy(const veil::MuxDispatcher& d, const HeartbeatSettings& settings) {
  const std::size_t uncounted = settings.uncounted_streams ? settings.uncounted_streams() : 0;
  return d.open_streams() > uncounted;
}

// Waits for the pong that echoes `ping`, discarding every other control
// message; false when the deadline passes or the control channel ends first.
asio::awaitable<bool> await_pong(veil::MuxDispatcher& d, const std::array<std::uint8_t, 4>& ping,
                                 base::Clock& clock, base::Clock::TimePoint deadline) {
  for (;;) {
    auto r = co_await d.recv_control_until(clock, deadline);
    if (r.status != base::ReceiveStatus::Item) co_return false;
    auto message = veil::decode_twxp_control(*r.item);
    if (!message.ok()) continue;
    const auto* pong = message->get<TwxpControl::HeartbeatPong>();
    if (pong != nullptr && pong->bytes == ping) co_return true;
  }
}

}  // namespace

std::string heartbeat_timeout_line(std::string_view upstream_id) {
  return fmt::format("upstream `{}` heartbeat timed out; retiring pooled dispatcher", upstream_id);
}

asio::awaitable<void> run_heartbeat(veil::MuxDispatcher dispatcher, std::string upstream_id, base::Clock& clock) {
  co_await run_heartbeat_with(std::move(dispatcher), std::move(upstream_id), clock, HeartbeatSettings{});
}

asio::awaitable<void> run_heartbeat_with(veil::MuxDispatcher dispatcher, std::string upstream_id, base::Clock& clock,
                                         HeartbeatSettings settings) {
  const auto interval = settings.interval > base::Clock::Duration::zero() ? settings.interval
                                                                          : base::Clock::Duration(1);
  const veil::MuxDispatcher::Weak connection = dispatcher.weak();
  base::Signal::Listener others_gone = dispatcher.handles_gone();
  dispatcher = veil::MuxDispatcher();  // the pool and the leases decide how long the connection lives

  std::uint32_t counter = 1;
  auto tick = clock.now();  // the first tick completes at once
  auto wake = tick;         // the next tick, or earlier when a busy connection's silence runs out
  for (;;) {
    if (clock.now() < wake) {
      if (settings.on_sleep) settings.on_sleep();
      // Nothing is ever sent: the wait ends at the wake-up time, or when the
      // connection's last handle goes, and with it this task and what it
      // holds rather than at its next tick.
      const base::SignalStatus woken = co_await others_gone.async_wait_until(clock, wake, asio::use_awaitable);
      if (woken == base::SignalStatus::Ended) co_return;
    }
    const bool ticked = clock.now() >= tick;
    if (ticked && settings.on_tick) settings.on_tick();
    {
      std::optional<veil::MuxDispatcher> d = connection.lock();
      if (!d || !d->alive()) co_return;
      const auto now = clock.now();
      const bool is_busy = busy(*d, settings);
      const std::optional<base::Clock::TimePoint> quiet = d->silent_since();
      // A busy connection is pinged only once it has heard nothing for a
      // while: its streams' own traffic shows that it lives.
      const bool silent = is_busy && quiet && now - *quiet >= settings.busy_silence;
      if ((ticked && !is_busy) || silent) {
        const std::uint32_t value = counter++;
        TwxpControl::HeartbeatPing ping;
        for (int i = 0; i < 4; ++i) ping.bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        auto encoded = veil::encode_twxp_control(TwxpControl{ping});
        if (encoded.ok()) {
          const auto sent_at = clock.now();
          const auto deadline = sent_at + settings.pong_wait;
          // The ping waits for room behind what the streams queued; when even
          // that does not leave within the wait, the server takes nothing.
          auto sent = co_await base::with_deadline(clock, deadline, d->send_control(std::move(*encoded)));
          if (sent && !sent->ok()) {
            d->mark_dead();
            co_return;
          }
          bool answered = false;
          if (sent) answered = co_await await_pong(*d, ping.bytes, clock, deadline);
          if (!answered && !busy(*d, settings)) {
            base::err_line(heartbeat_timeout_line(upstream_id));
            // Idle: nothing needs the connection any more, so it is closed
            // now rather than when the pool next prunes it.
            d->retire(settings.uncounted_streams ? settings.uncounted_streams() : 0);
            co_return;
          }
          const std::optional<base::Clock::TimePoint> still = d->silent_since();
          if (!answered && still && *still <= sent_at) {
            // Busy, and not a byte since before the ping: the server is gone
            // or cut off. Its streams would wait forever; they are reset now
            // (never ended in order, so nobody takes a cut-off transfer for a
            // whole one) and the pool no longer hands the connection out.
            base::err_line(heartbeat_timeout_line(upstream_id));
            d->abort();
            co_return;
          }
        }
      }
      // The next tick; ticks missed while waiting for a pong are skipped.
      const auto after = clock.now();
      if (after >= tick) tick += interval * ((after - tick) / interval + 1);
      wake = tick;
      // A busy connection whose silence runs out before then is looked at
      // when it does.
      if (busy(*d, settings)) {
        if (const auto q = d->silent_since(); q && *q + settings.busy_silence > after) {
          wake = std::min(wake, *q + settings.busy_silence);
        }
      }
    }
  }
}

}  // namespace velt::client
