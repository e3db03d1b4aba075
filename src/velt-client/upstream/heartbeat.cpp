#include "velt/client/upstream/heartbeat.hpp"

#include <optional>

#include <fmt/format.h>

#include "velt/base/output.hpp"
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
  base::BoundedQueue<char>::Receiver others_gone = dispatcher.handles_gone();
  dispatcher = veil::MuxDispatcher();  // the pool and the leases decide how long the connection lives

  std::uint32_t counter = 1;
  auto tick = clock.now();  // the first tick completes at once
  for (;;) {
    if (clock.now() < tick) {
      if (settings.on_sleep) settings.on_sleep();
      // Nothing is ever sent: the wait ends at the tick, or when the
      // connection's last handle goes, and with it this task and what it
      // holds rather than at its next tick.
      const base::Received<char> woken = co_await others_gone.async_receive_until(clock, tick, asio::use_awaitable);
      if (woken.status == base::ReceiveStatus::Ended) co_return;
    }
    {
      std::optional<veil::MuxDispatcher> d = connection.lock();
      if (!d || !d->alive()) co_return;
      if (!busy(*d, settings)) {
        const std::uint32_t value = counter++;
        TwxpControl::HeartbeatPing ping;
        for (int i = 0; i < 4; ++i) ping.bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        auto encoded = veil::encode_twxp_control(TwxpControl{ping});
        if (encoded.ok()) {
          if (!(co_await d->send_control(std::move(*encoded))).ok()) {
            d->mark_dead();
            co_return;
          }
          const bool answered = co_await await_pong(*d, ping.bytes, clock, clock.now() + settings.pong_wait);
          if (!answered && !busy(*d, settings)) {
            base::err_line(heartbeat_timeout_line(upstream_id));
            // Idle: nothing needs the connection any more, so it is closed
            // now rather than when the pool next prunes it.
            d->retire(settings.uncounted_streams ? settings.uncounted_streams() : 0);
            co_return;
          }
        }
      }
    }
    // The next tick; ticks missed while waiting for a pong are skipped.
    const auto now = clock.now();
    auto next = tick + interval;
    if (next <= now) next = tick + interval * ((now - tick) / interval + 1);
    tick = next;
  }
}

}  // namespace velt::client
