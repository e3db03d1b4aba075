// The pool Asio's reactors keep their registrations in (our stand-in for
// Asio's own): Asio's list rules, with the objects cut from shared blocks.

#include <asio/detail/object_pool.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

int g_constructed = 0;
int g_destroyed = 0;

class Registration {
 public:
  explicit Registration(int tag) : tag(tag) { ++g_constructed; }
  ~Registration() { ++g_destroyed; }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  int tag;

 private:
  friend class asio::detail::object_pool_access;
  Registration* next_ = nullptr;
  Registration* prev_ = nullptr;
  char body_[152] = {};  // about the size of a reactor's registration
};

std::vector<int> live_tags(asio::detail::object_pool<Registration>& pool) {
  std::vector<int> out;
  for (Registration* r = pool.first(); r; r = asio::detail::object_pool_access::next(r)) out.push_back(r->tag);
  return out;
}

TEST(AsioObjectPool, KeepsAsiosListRulesAndDestroysEverythingOnce) {
  g_constructed = g_destroyed = 0;
  {
    asio::detail::object_pool<Registration> pool;
    EXPECT_EQ(pool.first(), nullptr);
    Registration* a = pool.alloc(1);
    Registration* b = pool.alloc(2);
    Registration* c = pool.alloc(3);
    EXPECT_EQ(live_tags(pool), (std::vector<int>{3, 2, 1}));  // newest first
    // Freed from the middle, the front and the back of the live list.
    pool.free(b);
    EXPECT_EQ(live_tags(pool), (std::vector<int>{3, 1}));
    pool.free(c);
    EXPECT_EQ(live_tags(pool), (std::vector<int>{1}));
    // A freed object is handed out again as it is (not built anew), the
    // last freed first.
    Registration* again = pool.alloc(99);
    EXPECT_EQ(again, c);
    EXPECT_EQ(again->tag, 3);
    EXPECT_EQ(pool.alloc(99), b);
    EXPECT_EQ(g_constructed, 3);
    pool.free(a);
    EXPECT_EQ(live_tags(pool), (std::vector<int>{2, 3}));
    // Many more, so that several blocks are used.
    for (int i = 0; i < 300; ++i) pool.alloc(1000 + i);
    EXPECT_EQ(g_constructed, 302);  // `a` was taken again first
    EXPECT_EQ(g_destroyed, 0);
  }
  // Live and free objects alike, each once.
  EXPECT_EQ(g_destroyed, g_constructed);
}

TEST(AsioObjectPool, ObjectsShareBlocksInsteadOfOneAllocationEach) {
  asio::detail::object_pool<Registration> pool;
  std::vector<Registration*> objects;
  for (int i = 0; i < 200; ++i) objects.push_back(pool.alloc(i));
  // Objects made one after another sit side by side, except where a new
  // block starts: 200 objects take a handful of blocks.
  int block_starts = 1;
  for (std::size_t i = 1; i < objects.size(); ++i) {
    const auto gap = reinterpret_cast<std::uintptr_t>(objects[i]) - reinterpret_cast<std::uintptr_t>(objects[i - 1]);
    if (gap != sizeof(Registration)) ++block_starts;
  }
  EXPECT_LE(block_starts, 8);
  EXPECT_GE(block_starts, 2);  // blocks are bounded, not one for everything
}

// The reactor itself goes through it: sockets opened and closed in turn,
// with their registrations reused, on a scheduler that is then destroyed.
TEST(AsioObjectPool, ReactorRegistrationsComeAndGo) {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> sockets;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      sockets.emplace_back(io);
      sockets.back().open(asio::ip::udp::v4());
      EXPECT_TRUE(sockets.back().is_open());
    }
    sockets.clear();
  }
  sockets.emplace_back(io);
  sockets.back().open(asio::ip::udp::v4());
  EXPECT_TRUE(sockets.back().is_open());
}

}  // namespace
