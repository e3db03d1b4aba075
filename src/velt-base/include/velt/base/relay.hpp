#pragma once
// relay_both_ways: moves bytes between two ends in both directions at once,
// until both directions have ended in order, or one of them stops the relay
// (an end aborted, or a read or write failed). Every relay of the program
// runs its two directions through relay_directions, whose outcome rules are
// the same for all: most run relay_one_way over their own two ends (tunnel
// streams, the session substream); a direct connection brings directions of
// its own that move bytes without reading them. What an abort or a failure
// means for the ends is the caller's decision, made from the outcome.
//
// An end is any object with
//   asio::awaitable<RelayRead<Error>> read();                      // next chunk, end, abort or failure
//   asio::awaitable<std::optional<Error>> write(base::ByteSpan);   // all of the bytes
//   asio::awaitable<std::optional<Error>> end_writes();            // end of this direction (FIN, shutdown)
// A read's data stays valid until the next read of the same end.
// - An end with `static constexpr bool gives_pieces = true` may give a read's
//   bytes as several pieces at once (`RelayRead::pieces`); the writing end
//   then takes them with
//   `asio::awaitable<std::optional<Error>> write_pieces(std::span<const base::ByteSpan>)`.
// - Where the reading end has `base::OwnedBytes take_data()` (the last
//   read's bytes in a buffer of their own) and the writing end has
//   `asio::awaitable<std::optional<Error>> write_owned(base::OwnedBytes)`,
//   the buffer is handed over instead of written as a view.
// - Where the reading end has `base::LentBuffers lend_data()` (every buffer
//   of the last read, pieces or not) and the writing end has
//   `asio::awaitable<std::optional<Error>> write_lent(base::LentBuffers)`,
//   the buffers are lent on whole: the writing end keeps them as long as it
//   needs them and then sends each back to the reading end's pool.
// The two directions run as two tasks on the caller's executor, which must
// be a strand when the ends are not safe to use from two threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/buffer_home.hpp"
#include "velt/base/bytes.hpp"
#include "velt/base/task_end.hpp"

namespace velt::base {

// What one read of an end gave.
template <class Error>
struct RelayRead {
  enum class Kind : std::uint8_t {
    Data,   // `data` holds at least one byte
    End,    // orderly end of this end's input
    Abort,  // the end was torn down (a reset, a lost stream): the relay stops
    Fail,   // the read failed with `error`: the relay stops
  };
  Kind kind = Kind::End;
  ByteSpan data;
  std::optional<Error> error;
  // Data given as several pieces, in order, where the end had more than one
  // chunk at hand (`data` is empty then).
  std::span<const ByteSpan> pieces;

  static RelayRead of(ByteSpan d) { return RelayRead{Kind::Data, d, std::nullopt, {}}; }
  static RelayRead of_pieces(std::span<const ByteSpan> p) { return RelayRead{Kind::Data, {}, std::nullopt, p}; }
  static RelayRead end() { return RelayRead{Kind::End, {}, std::nullopt, {}}; }
  static RelayRead abort() { return RelayRead{Kind::Abort, {}, std::nullopt, {}}; }
  static RelayRead fail(Error e) { return RelayRead{Kind::Fail, {}, std::move(e), {}}; }
};

// How a relay ended.
template <class Error>
struct RelayOutcome {
  enum class How : std::uint8_t {
    Finished,   // both directions ended in order
    Aborted,    // end `by` aborted
    Failed,     // an operation on end `by` failed with `error`
    Cancelled,  // the caller cancelled the relay
  };
  How how = How::Finished;
  int by = -1;  // 0: the first end, 1: the second
  std::optional<Error> error;
  // Bytes written: [0] from the first end to the second, [1] the other way.
  std::array<std::uint64_t, 2> moved{0, 0};
};

// How one direction ended: in order, or with the stop it ran into.
template <class Error>
struct RelayStep {
  typename RelayOutcome<Error>::How how = RelayOutcome<Error>::How::Finished;
  int by = -1;
  std::optional<Error> error;
};

// What the two directions of one relay share: the first to stop marks it
// before it returns. Its return reaches the relay later (it may be posted),
// and a read the other direction completes meanwhile must not be acted on:
// after a reset that one direction took from a socket (a write that failed),
// the same socket's next read gives an end of input, and ending the other
// side's writes in order on it would pass the cut connection off as a
// complete one. The directions run on one strand: a plain flag serves.
struct RelayStop {
  bool stopped = false;

  template <class Step>
  Step mark(Step step) {
    stopped = true;
    return step;
  }
};

// One direction over two ends: reads `from` and writes `to` until the end of
// `from`'s input (then ends `to`'s writes) or a stop; `moved` counts the
// bytes written. `from_index` is the reading end's index in the outcome.
template <class Error, class From, class To>
asio::awaitable<RelayStep<Error>> relay_one_way(From& from, To& to, int from_index, std::uint64_t& moved,
                                                RelayStop& stop) {
  using How = typename RelayOutcome<Error>::How;
  using Step = RelayStep<Error>;
  const int to_index = 1 - from_index;
  for (;;) {
    RelayRead<Error> got = co_await from.read();
    if (stop.stopped) co_return Step{How::Cancelled, from_index, std::nullopt};
    switch (got.kind) {
      case RelayRead<Error>::Kind::Data: {
        std::size_t n = got.data.size();
        std::optional<Error> e;
        bool written = false;
        if constexpr (requires(From& f, To& t) { t.write_lent(f.lend_data()); }) {
          LentBuffers lent = from.lend_data();
          n = lent.size();
          e = co_await to.write_lent(std::move(lent));
          written = true;
        }
        // Only an end that says so (`static constexpr bool gives_pieces`)
        // gives pieces: the others' directions need no code for them.
        if constexpr (requires { requires From::gives_pieces; }) {
          if (!written && !got.pieces.empty()) {
            n = 0;
            for (const ByteSpan piece : got.pieces) n += piece.size();
            e = co_await to.write_pieces(got.pieces);
            written = true;
          }
        }
        if (!written) {
          if constexpr (requires(From& f, To& t) { t.write_owned(f.take_data()); }) {
            e = co_await to.write_owned(from.take_data());
          } else {
            e = co_await to.write(got.data);
          }
        }
        if (e) co_return stop.mark(Step{How::Failed, to_index, std::move(e)});
        moved += n;
        break;
      }
      case RelayRead<Error>::Kind::End:
        if (auto e = co_await to.end_writes()) co_return stop.mark(Step{How::Failed, to_index, std::move(e)});
        co_return Step{};
      case RelayRead<Error>::Kind::Abort:
        co_return stop.mark(Step{How::Aborted, from_index, std::nullopt});
      case RelayRead<Error>::Kind::Fail:
        co_return stop.mark(Step{How::Failed, from_index, std::move(got.error)});
    }
  }
}

namespace detail {

// A direction that stops the relay cancels the other one.
struct StopsTheOtherWay {
  template <class Step>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Step& step) const {
    const bool stopped = e || step.how != decltype(step.how){};
    return stopped ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace detail

// The two directions of a relay run at once, each made by its maker from
// the counter of the bytes it writes (`there` moves from the first end to the
// second, `back` the other way) and the relay's RelayStop, as an awaitable of
// its RelayStep; the first direction to stop marks the RelayStop and cancels
// the other. relay_both_ways is this over two ends; a relay that moves its
// bytes otherwise brings its own directions.
template <class Error, class There, class Back>
asio::awaitable<RelayOutcome<Error>> relay_directions(There there, Back back) {
  using How = typename RelayOutcome<Error>::How;
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  RelayOutcome<Error> out;
  RelayStop stop;
  auto [order, e0, s0, e1, s1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, there(out.moved[0], stop), deferred),
                                     asio::co_spawn(ex, back(out.moved[1], stop), deferred))
          .async_wait(detail::StopsTheOtherWay{}, asio::use_awaitable);
  // The first direction to stop decides; the other one was cancelled by it.
  std::exception_ptr errors[2] = {e0, e1};
  RelayStep<Error>* steps[2] = {&s0, &s1};
  bool cancelled = false;
  // A direction that gave way to the other's stop (its own return may come
  // first) counts as cancelled: the stop decides.
  for (std::size_t i : order) {
    if (errors[i]) {
      if (!base::is_cancellation(errors[i])) std::rethrow_exception(errors[i]);
      cancelled = true;
      continue;
    }
    if (steps[i]->how == How::Cancelled) {
      cancelled = true;
      continue;
    }
    if (steps[i]->how != How::Finished) {
      out.how = steps[i]->how;
      out.by = steps[i]->by;
      out.error = std::move(steps[i]->error);
      co_return out;
    }
  }
  if (cancelled) out.how = How::Cancelled;
  co_return out;
}

template <class Error, class A, class B>
asio::awaitable<RelayOutcome<Error>> relay_both_ways(A& a, B& b) {
  return relay_directions<Error>(
      [&a, &b](std::uint64_t& moved, RelayStop& stop) { return relay_one_way<Error>(a, b, 0, moved, stop); },
      [&a, &b](std::uint64_t& moved, RelayStop& stop) { return relay_one_way<Error>(b, a, 1, moved, stop); });
}

}  // namespace velt::base
