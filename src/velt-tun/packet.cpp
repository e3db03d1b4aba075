#include "velt/tun/packet.hpp"

#include <mutex>
#include <utility>

namespace velt::tun::detail {

namespace {

// Nodes kept for reuse, and the largest buffer a kept node may hold on to:
// together at most a few MiB stay allocated once traffic stops.
constexpr std::size_t kKeptNodes = 4096;
constexpr std::size_t kKeptCapacity = 2048;
// Each thread keeps up to kThreadNodes nodes of its own in front of the
// shared list and moves them to and from it kThreadBatch at a time, so that
// a thread that builds and frees packets at a high rate seldom takes the
// shared list's lock.
constexpr std::size_t kThreadNodes = 128;
constexpr std::size_t kThreadBatch = 32;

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

// Moves up to `n` nodes from the back of `from` to the shared list; those it
// has no room for are deleted.
void spill(std::vector<PacketNode*>& from, std::size_t n) {
  FreeNodes& f = free_nodes();
  std::size_t deleted_from = from.size();
  {
    std::lock_guard lock(f.mu);
    while (n > 0 && !from.empty() && f.nodes.size() < kKeptNodes) {
      f.nodes.push_back(from.back());
      from.pop_back();
      --n;
    }
    deleted_from = from.size();
  }
  while (n > 0 && deleted_from > 0) {
    delete from.back();
    from.pop_back();
    --deleted_from;
    --n;
  }
}

#ifndef _WIN32
// Set once the calling thread's own nodes are gone (the thread is ending):
// packets freed after that go to the shared list directly.
thread_local bool t_own_gone = false;

// The calling thread's own nodes; what is left when the thread ends goes to
// the shared list.
struct ThreadNodes {
  std::vector<PacketNode*> nodes;
  ThreadNodes() { nodes.reserve(kThreadNodes); }
  ~ThreadNodes() {
    t_own_gone = true;
    spill(nodes, nodes.size());
  }
  ThreadNodes(const ThreadNodes&) = delete;
  ThreadNodes& operator=(const ThreadNodes&) = delete;
};

#endif

// Null once the thread's own nodes are gone. The Windows build keeps none:
// its thread-local variables live in emulated storage whose clean-up at
// thread end is not ordered with the destructors of other thread-local
// objects, which still free packets, so the flag above could be read after
// its storage has gone.
std::vector<PacketNode*>* thread_nodes() {
#ifdef _WIN32
  return nullptr;
#else
  if (t_own_gone) return nullptr;
  thread_local ThreadNodes own;
  return &own.nodes;
#endif
}

}  // namespace

PacketNode* take_packet_node() {
  auto* own = thread_nodes();
  if (own == nullptr) {
    FreeNodes& f = free_nodes();
    std::lock_guard lock(f.mu);
    if (f.nodes.empty()) return new PacketNode;
    PacketNode* node = f.nodes.back();
    f.nodes.pop_back();
    node->refs.store(1, std::memory_order_relaxed);
    return node;
  }
  if (own->empty()) {
    FreeNodes& f = free_nodes();
    std::lock_guard lock(f.mu);
    for (std::size_t i = 0; i < kThreadBatch && !f.nodes.empty(); ++i) {
      own->push_back(f.nodes.back());
      f.nodes.pop_back();
    }
  }
  if (own->empty()) return new PacketNode;
  PacketNode* node = own->back();
  own->pop_back();
  node->refs.store(1, std::memory_order_relaxed);
  return node;
}

void give_packet_node(PacketNode* node) noexcept {
  if (node->home) {
    // A lent buffer goes home whole; the node takes up a buffer of its own
    // at its next use.
    std::shared_ptr<base::BufferHome> home = std::move(node->home);
    home->take_back(std::exchange(node->bytes, {}));
  }
  node->bytes.clear();
  node->checksum_partial = false;
  if (PacketNode* owner = std::exchange(node->tail_owner, nullptr)) {
    node->tail_data = nullptr;
    node->tail_length = 0;
    release_packet_node(owner);
  }
  if (node->bytes.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(node->bytes);
  auto* own = thread_nodes();
  if (own == nullptr) {
    FreeNodes& f = free_nodes();
    {
      std::lock_guard lock(f.mu);
      if (f.nodes.size() < kKeptNodes) {
        f.nodes.push_back(node);
        return;
      }
    }
    delete node;
    return;
  }
  if (own->size() == kThreadNodes) spill(*own, kThreadBatch);
  own->push_back(node);
}

}  // namespace velt::tun::detail
