#include "send_schedule.hpp"

#include <utility>

namespace velt::veil {

void MuxSendSchedule::push(MuxCommand c) {
  const std::uint32_t id = c.stream_id;
  auto [it, added] = flows_.try_emplace(id);
  if (added) {
    it->second.deficit = kQuantum;
    fresh_.push_back(id);
  }
  it->second.frames.push_back(std::move(c));
  ++frames_;
}

std::optional<MuxCommand> MuxSendSchedule::pop() {
  while (!fresh_.empty() || !busy_.empty()) {
    const bool from_fresh = !fresh_.empty();
    std::deque<std::uint32_t>& list = from_fresh ? fresh_ : busy_;
    const std::uint32_t id = list.front();
    auto it = flows_.find(id);
    Flow& flow = it->second;
    if (flow.frames.empty()) {
      // Emptied while it had the early turn, and now its turn in the round
      // came with nothing new: it leaves the round.
      list.pop_front();
      flows_.erase(it);
      continue;
    }
    if (flow.deficit <= 0) {
      // Its turn's bytes are spent: the next turn, at the end of the round.
      flow.deficit += kQuantum;
      list.pop_front();
      busy_.push_back(id);
      continue;
    }
    MuxCommand c = std::move(flow.frames.front());
    flow.frames.pop_front();
    --frames_;
    flow.deficit -= cost(c);
    if (flow.frames.empty()) {
      // It keeps a place at the end of the round until the round comes by:
      // what it queues meanwhile waits for that turn.
      list.pop_front();
      busy_.push_back(id);
    }
    return c;
  }
  return std::nullopt;
}

std::size_t MuxSendSchedule::queued(std::uint32_t id) const {
  auto it = flows_.find(id);
  return it == flows_.end() ? 0 : it->second.frames.size();
}

}  // namespace velt::veil
