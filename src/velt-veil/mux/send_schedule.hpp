#pragma once
// The order in which a connection's writer puts queued frames on the wire.
//
// Every stream's frames leave in the order the stream queued them; between
// streams the writer takes turns by bytes (deficit round robin, a quantum of
// about one full frame per turn), and a stream that had nothing queued gets
// its turn before the streams that keep the connection busy. So a small
// frame of a quiet stream (a keystroke, a request) leaves next however many
// large frames other streams have queued, and streams that all have data
// share the connection's bytes evenly, whatever sizes their frames have.
//
// A stream that empties joins the end of the busy streams' round (and leaves
// it once its turn there finds nothing), so that it gets the early turn
// again only after every busy stream was served: streams that come and go
// cannot starve the busy ones. Not thread-safe: the
// connection's writer alone uses it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "velt/veil/veil_mux.hpp"

namespace velt::veil {

class MuxSendSchedule {
 public:
  // Bytes a busy stream may put out per turn: one frame of the largest
  // payload, headers included.
  static constexpr std::int64_t kQuantum = static_cast<std::int64_t>(kMaxMuxPayload + kMuxFrameHeadLen);

  // Queues `c` behind the frames its stream queued before.
  void push(MuxCommand c);
  // The frame to write next; nothing when none is queued.
  std::optional<MuxCommand> pop();

  bool empty() const { return frames_ == 0; }
  std::size_t frames() const { return frames_; }
  // Frames of stream `id` queued here.
  std::size_t queued(std::uint32_t id) const;

 private:
  struct Flow {
    std::deque<MuxCommand> frames;
    std::int64_t deficit = 0;
  };
  static std::int64_t cost(const MuxCommand& c) {
    return static_cast<std::int64_t>(c.payload_len + kMuxFrameHeadLen);
  }

  // Streams listed in `fresh_` or `busy_` (each in one of them), with their
  // frames; a stream in neither has no entry.
  std::unordered_map<std::uint32_t, Flow> flows_;
  std::deque<std::uint32_t> fresh_;  // had nothing queued: served first
  std::deque<std::uint32_t> busy_;   // the round of streams that keep sending
  std::size_t frames_ = 0;
};

}  // namespace velt::veil
