#include "velt/tun/packet.hpp"

#include <mutex>

namespace velt::tun::detail {

namespace {

// Nodes kept for reuse, and the largest buffer a kept node may hold on to:
// together at most a few MiB stay allocated once traffic stops.
constexpr std::size_t kKeptNodes = 4096;
constexpr std::size_t kKeptCapacity = 2048;

struct FreeNodes {
  std::mutex mu;
  std::vector<PacketNode*> nodes;
};

// Never destroyed: packets may outlive every other static object.
FreeNodes& free_nodes() {
  static FreeNodes* kept = [] {
    auto* f = new FreeNodes;
    f->nodes.reserve(kKeptNodes);
    return f;
  }();
  return *kept;
}

}  // namespace

PacketNode* take_packet_node() {
  FreeNodes& f = free_nodes();
  {
    std::lock_guard lock(f.mu);
    if (!f.nodes.empty()) {
      PacketNode* node = f.nodes.back();
      f.nodes.pop_back();
      node->refs.store(1, std::memory_order_relaxed);
      return node;
    }
  }
  return new PacketNode;
}

void give_packet_node(PacketNode* node) noexcept {
  node->bytes.clear();
  if (node->bytes.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(node->bytes);
  FreeNodes& f = free_nodes();
  {
    std::lock_guard lock(f.mu);
    if (f.nodes.size() < kKeptNodes) {
      f.nodes.push_back(node);
      return;
    }
  }
  delete node;
}

}  // namespace velt::tun::detail
