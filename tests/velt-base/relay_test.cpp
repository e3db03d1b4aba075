#include "velt/base/relay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt_testing.hpp"

namespace velt::base {
namespace {

using asio::awaitable;
using testing::run_async_test;
using namespace std::chrono_literals;

using Read = RelayRead<std::string>;

// Gives `chunks`, then its end; with `hands_over`, the last chunk can also
// be taken as a buffer of its own. Each chunk is read from a buffer longer
// than its bytes, as a reused read buffer is.
template <bool HandsOver>
struct Source {
  explicit Source(std::vector<Bytes> c) : chunks(std::move(c)) {}

  std::vector<Bytes> chunks;
  std::size_t next = 0;
  Bytes current;
  std::size_t current_len = 0;
  std::vector<const std::uint8_t*> taken;  // buffers handed over

  awaitable<Read> read() {
    if (next == chunks.size()) co_return Read::end();
    current = std::move(chunks[next++]);
    current_len = current.size();
    current.resize(current_len + 16, 0xee);
    co_return Read::of(ByteSpan(current).first(current_len));
  }
  awaitable<std::optional<std::string>> write(ByteSpan) { co_return std::nullopt; }
  awaitable<std::optional<std::string>> end_writes() { co_return std::nullopt; }

  OwnedBytes take_data()
    requires HandsOver
  {
    taken.push_back(current.data());
    return {std::move(current), current_len};
  }
};

// Records what reaches it; with `keeps`, it also takes buffers whole.
template <bool Keeps>
struct Sink {
  std::vector<Bytes> viewed;
  std::vector<Bytes> kept;
  std::vector<const std::uint8_t*> kept_at;
  bool ended = false;

  awaitable<Read> read() { co_return Read::end(); }
  awaitable<std::optional<std::string>> write(ByteSpan data) {
    viewed.emplace_back(data.begin(), data.end());
    co_return std::nullopt;
  }
  awaitable<std::optional<std::string>> end_writes() {
    ended = true;
    co_return std::nullopt;
  }
  awaitable<std::optional<std::string>> write_owned(OwnedBytes data)
    requires Keeps
  {
    kept_at.push_back(data.buffer.data());
    kept.emplace_back(data.bytes().begin(), data.bytes().end());
    co_return std::nullopt;
  }
};

std::vector<Bytes> two_chunks() { return {Bytes{1, 2, 3}, Bytes(5000, 7)}; }

// A buffer goes over whole only where the reader can give it and the writer
// can keep it; otherwise the writer sees the bytes. Either way every byte
// arrives, in order, and is counted.
TEST(Relay, BuffersAreHandedOverOnlyWhereBothEndsCan) {
  run_async_test(1, 30s, []() -> awaitable<void> {
    {
      Source<true> from{two_chunks()};
      Sink<true> to;
      auto out = co_await relay_both_ways<std::string>(from, to);
      EXPECT_EQ(out.how, RelayOutcome<std::string>::How::Finished);
      EXPECT_EQ(out.moved[0], 5003u);
      EXPECT_EQ(to.kept, two_chunks());
      EXPECT_TRUE(to.viewed.empty());
      EXPECT_EQ(to.kept_at, from.taken);  // the very buffers the source read into
      EXPECT_TRUE(to.ended);
    }
    {
      Source<false> from{two_chunks()};
      Sink<true> to;
      auto out = co_await relay_both_ways<std::string>(from, to);
      EXPECT_EQ(out.moved[0], 5003u);
      EXPECT_EQ(to.viewed, two_chunks());
      EXPECT_TRUE(to.kept.empty());
    }
    {
      Source<true> from{two_chunks()};
      Sink<false> to;
      auto out = co_await relay_both_ways<std::string>(from, to);
      EXPECT_EQ(out.moved[0], 5003u);
      EXPECT_EQ(to.viewed, two_chunks());
      EXPECT_TRUE(from.taken.empty());
    }
  });
}

// The two ends of a connection whose far side has reset it, as a socket
// shows that: the write that meets the reset fails and wakes the other
// direction's pending read, which then finds only an end of input (a socket
// reports a reset once). The local side has one chunk at hand at once, so the
// direction that writes it fails without ever waiting, and its return
// reaches the relay after the woken read.
struct LocalSide {
  bool ended = false;
  bool given = false;
  std::uint8_t byte[1] = {'x'};
  awaitable<Read> read() {
    if (!std::exchange(given, true)) co_return Read::of(ByteSpan(byte, 1));
    co_return Read::end();
  }
  awaitable<std::optional<std::string>> write(ByteSpan) { co_return std::nullopt; }
  awaitable<std::optional<std::string>> end_writes() {
    ended = true;
    co_return std::nullopt;
  }
};

struct ResetSide {
  explicit ResetSide(asio::any_io_executor ex) : readable(ex, std::chrono::hours(1)) {}
  asio::steady_timer readable;
  awaitable<Read> read() {
    // Woken by the failed write: what is left reads as an end of input.
    (void)co_await readable.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return Read::end();
  }
  awaitable<std::optional<std::string>> write(ByteSpan) {
    readable.cancel();
    co_return std::string("connection reset");
  }
  awaitable<std::optional<std::string>> end_writes() { co_return std::nullopt; }
};

// A direction whose read completed after the other one stopped the relay
// does not act on it: the reset the write met is the outcome, and the local
// side's writes are not ended in order.
TEST(Relay, AReadThatCompletesAfterTheOtherDirectionFailedIsNotActedOn) {
  run_async_test(1, 30s, []() -> awaitable<void> {
    ResetSide remote(co_await asio::this_coro::executor);
    LocalSide local;
    auto out = co_await relay_both_ways<std::string>(remote, local);
    EXPECT_EQ(out.how, RelayOutcome<std::string>::How::Failed);
    EXPECT_EQ(out.by, 0);
    EXPECT_EQ(out.error, std::optional<std::string>("connection reset"));
    EXPECT_FALSE(local.ended);
  });
}

}  // namespace
}  // namespace velt::base
