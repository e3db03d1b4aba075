// The order in which a connection's writer sends queued frames: a quiet
// stream's frame goes ahead of the busy streams' backlog, busy streams share
// the bytes evenly, and each stream's frames keep their order.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mux/send_schedule.hpp"

namespace velt::veil {
namespace {

MuxCommand frame(std::uint32_t id, std::size_t len) {
  return MuxCommand::data_of(id, base::Bytes(len), len);
}

// Pops everything; the stream ids in the order they left.
std::vector<std::uint32_t> drain(MuxSendSchedule& s) {
  std::vector<std::uint32_t> out;
  while (auto c = s.pop()) out.push_back(c->stream_id);
  return out;
}

// How many frames leave before the first frame of `id`.
std::size_t frames_before(MuxSendSchedule& s, std::uint32_t id) {
  std::size_t n = 0;
  while (auto c = s.pop()) {
    if (c->stream_id == id) return n;
    ++n;
  }
  ADD_FAILURE() << "stream " << id << " never left";
  return n;
}

constexpr std::uint32_t kSmall = 100000;  // no bulk stream has this id

struct BacklogCase {
  const char* name;
  std::size_t bulk_streams;
  std::size_t frames_each;
  std::size_t bulk_len;
  std::size_t bulk_pops_first;  // frames written before the small one is queued
  bool small_was_busy;          // the small stream sent a frame just before
  std::size_t most_before;      // frames that may leave before the small one
};

class SmallFrameBehindBulk : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(SmallFrameBehindBulk, LeavesWithinBound) {
  const BacklogCase& c = GetParam();
  MuxSendSchedule s;
  if (c.small_was_busy) s.push(frame(kSmall, 64));
  for (std::size_t f = 0; f < c.frames_each; ++f) {
    for (std::uint32_t id = 1; id <= c.bulk_streams; ++id) s.push(frame(2 * id + 1, c.bulk_len));
  }
  std::size_t popped = 0;
  if (c.small_was_busy) {
    auto first = s.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stream_id, kSmall);
  }
  for (; popped < c.bulk_pops_first; ++popped) ASSERT_TRUE(s.pop());
  s.push(frame(kSmall, 64));
  EXPECT_LE(frames_before(s, kSmall), c.most_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmallFrameBehindBulk,
    ::testing::Values(
        // Behind streams that keep sending (each has had its first turn), a
        // stream that had nothing queued goes first, whatever waits.
        BacklogCase{"one_bulk_stream", 1, 64, kMaxMuxPayload, 1, false, 0},
        BacklogCase{"eight_bulk_streams", 8, 64, kMaxMuxPayload, 8, false, 0},
        BacklogCase{"eight_bulk_small_frames", 8, 200, 4096, 200, false, 0},
        BacklogCase{"mid_backlog", 8, 64, kMaxMuxPayload, 37, false, 0},
        BacklogCase{"many_streams", 200, 4, kMaxMuxPayload, 200, false, 0},
        // Streams that have just started have the early turn too: the small
        // frame waits for one turn (one full frame) of each at most.
        BacklogCase{"bulk_just_started", 8, 64, kMaxMuxPayload, 0, false, 8},
        BacklogCase{"bulk_just_started_small_frames", 4, 200, 4096, 0, false, 4 * 17},
        // A stream that sent a moment ago waits at most one turn of each
        // other stream before its next frame leaves.
        BacklogCase{"just_sent_one_round", 8, 64, kMaxMuxPayload, 0, true, 8},
        BacklogCase{"just_sent_small_bulk_frames", 4, 200, 4096, 0, true, 4 * 17}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxSendSchedule, EachStreamKeepsItsOrder) {
  // Sizes vary so that turns end at different places in each stream.
  const std::size_t sizes[] = {10, kMaxMuxPayload, 3000, 0, 40000, 1, kMaxMuxPayload};
  MuxSendSchedule t;
  std::map<std::uint32_t, std::vector<std::size_t>> want, got;
  for (std::size_t round = 0; round < 20; ++round) {
    for (std::uint32_t id : {1u, 3u, 5u}) {
      const std::size_t len = sizes[(round * id) % std::size(sizes)] + id;
      t.push(frame(id, len));
      want[id].push_back(len);
    }
    if (round % 2 == 0) {
      if (auto c = t.pop()) got[c->stream_id].push_back(c->payload_len);
    }
  }
  while (auto c = t.pop()) got[c->stream_id].push_back(c->payload_len);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.frames(), 0u);
}

TEST(MuxSendSchedule, OpenDataFinAndResetOfAStreamStayInOrder) {
  MuxSendSchedule s;
  for (int i = 0; i < 10; ++i) s.push(frame(7, kMaxMuxPayload));
  s.push(MuxCommand{9, kMuxFlagOpen, base::Bytes(20)});
  s.push(frame(9, 100));
  s.push(MuxCommand{9, kMuxFlagFin});
  s.push(MuxCommand{9, kMuxFlagRst});
  std::vector<std::uint8_t> flags9;
  while (auto c = s.pop()) {
    if (c->stream_id == 9) flags9.push_back(c->flags);
  }
  EXPECT_EQ(flags9, (std::vector<std::uint8_t>{kMuxFlagOpen, kMuxFlagData, kMuxFlagFin, kMuxFlagRst}));
}

struct ShareCase {
  const char* name;
  std::size_t len_a;
  std::size_t len_b;
};

class BusyStreamsShare : public ::testing::TestWithParam<ShareCase> {};

// Two streams that always have data get the same bytes, within one turn,
// whatever their frame sizes.
TEST_P(BusyStreamsShare, BytesEvenly) {
  const ShareCase& c = GetParam();
  MuxSendSchedule s;
  std::map<std::uint32_t, std::int64_t> sent;
  auto top_up = [&] {
    while (s.queued(1) < 4) s.push(frame(1, c.len_a));
    while (s.queued(3) < 4) s.push(frame(3, c.len_b));
  };
  for (int i = 0; i < 20000; ++i) {
    top_up();
    auto f = s.pop();
    ASSERT_TRUE(f);
    sent[f->stream_id] += static_cast<std::int64_t>(f->payload_len + kMuxFrameHeadLen);
    const std::int64_t gap = sent[1] - sent[3];
    ASSERT_LE(gap < 0 ? -gap : gap, 2 * MuxSendSchedule::kQuantum) << "after " << i << " frames";
  }
  EXPECT_GT(sent[1], 0);
  EXPECT_GT(sent[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BusyStreamsShare,
                         ::testing::Values(ShareCase{"same_sizes", kMaxMuxPayload, kMaxMuxPayload},
                                           ShareCase{"full_and_small", kMaxMuxPayload, 1200},
                                           ShareCase{"tiny_and_mid", 1, 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Streams that send one frame, empty, and come back at once get the early
// turn at most once per round: a busy stream still gets its frames out.
TEST(MuxSendSchedule, StreamsThatComeAndGoDoNotStarveABusyOne) {
  MuxSendSchedule s;
  for (int i = 0; i < 100; ++i) s.push(frame(1, kMaxMuxPayload));
  std::size_t busy_out = 0;
  for (int i = 0; i < 90; ++i) {
    // Ten quiet streams each queue one small frame before every write.
    for (std::uint32_t id = 3; id < 23; id += 2) {
      if (s.queued(id) == 0) s.push(frame(id, 500));
    }
    auto f = s.pop();
    ASSERT_TRUE(f);
    if (f->stream_id == 1) ++busy_out;
  }
  // One busy frame per round of the eleven streams at least.
  EXPECT_GE(busy_out, 90u / 11);
}

TEST(MuxSendSchedule, EmptyPopsNothingAndCountsFollowPushes) {
  MuxSendSchedule s;
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.pop());
  s.push(frame(1, 5));
  s.push(frame(1, 6));
  s.push(frame(3, 7));
  EXPECT_EQ(s.frames(), 3u);
  EXPECT_EQ(s.queued(1), 2u);
  EXPECT_EQ(s.queued(3), 1u);
  EXPECT_EQ(s.queued(5), 0u);
  EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{1, 1, 3}));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.pop());
}

}  // namespace
}  // namespace velt::veil
