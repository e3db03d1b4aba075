// Asio's pool of reactor registrations, found on the include path ahead of
// Asio's own header by every target that uses Asio (the velt-asio target puts
// this directory first). The interface and the rules are Asio's: an object
// handed back stays constructed on a free list for the next registration,
// and every object lives until the pool (the reactor) goes. The difference
// is where they live: Asio allocates each one on its own, so the
// registrations made during a burst of connections are scattered one by one
// among the burst's other memory and, kept for reuse after the burst, each
// holds its page resident. Here they are cut from blocks of several at a
// time, so the kept registrations share few pages.
//
// Kept for what it still saves, measured with bench/velt-reactor-pool-bench
// (release build, Asio 1.22.1): once 1000 socket pairs (2000 registrations),
// each end with a 16 KiB buffer beside it, have closed and free memory has
// gone back to the system, 592 KiB stay resident with this pool against
// 4440 KiB with Asio's own (velt-reactor-pool-bench-asio), the same in three
// runs each. Asio's internal interface changes between versions: the build
// accepts only the version named below (CMakeLists.txt checks it first).

#ifndef ASIO_DETAIL_OBJECT_POOL_HPP
#define ASIO_DETAIL_OBJECT_POOL_HPP

#include "asio/version.hpp"

#if ASIO_VERSION != 102201
#error "this object pool stands in for the one of Asio 1.22.1: compare it with this version's before use"
#endif

#include <cstddef>
#include <new>

#include "asio/detail/noncopyable.hpp"

#include "asio/detail/push_options.hpp"

namespace asio {
namespace detail {

template <typename Object>
class object_pool;

class object_pool_access {
 public:
  template <typename Object>
  static Object* create_at(void* at) {
    return ::new (at) Object;
  }

  template <typename Object, typename Arg>
  static Object* create_at(void* at, Arg arg) {
    return ::new (at) Object(arg);
  }

  template <typename Object>
  static void destroy(Object* o) {
    o->~Object();
  }

  template <typename Object>
  static Object*& next(Object* o) {
    return o->next_;
  }

  template <typename Object>
  static Object*& prev(Object* o) {
    return o->prev_;
  }
};

template <typename Object>
class object_pool : private noncopyable {
 public:
  object_pool() = default;

  // Destroys every object, in use or free, then releases the blocks.
  ~object_pool() {
    destroy_list(live_list_);
    destroy_list(free_list_);
    while (blocks_) {
      block* b = blocks_;
      blocks_ = b->next;
      ::operator delete(static_cast<void*>(b));
    }
  }

  // The first object of the live list.
  Object* first() { return live_list_; }

  Object* alloc() {
    Object* o = free_list_;
    if (o) {
      free_list_ = object_pool_access::next(free_list_);
    } else {
      o = object_pool_access::create_at<Object>(next_slot());
      --unused_;
    }
    link_live(o);
    return o;
  }

  template <typename Arg>
  Object* alloc(Arg arg) {
    Object* o = free_list_;
    if (o) {
      free_list_ = object_pool_access::next(free_list_);
    } else {
      o = object_pool_access::create_at<Object>(next_slot(), arg);
      --unused_;
    }
    link_live(o);
    return o;
  }

  // Moves an object to the free list; it is not destroyed.
  void free(Object* o) {
    if (live_list_ == o) live_list_ = object_pool_access::next(o);
    if (object_pool_access::prev(o)) {
      object_pool_access::next(object_pool_access::prev(o)) = object_pool_access::next(o);
    }
    if (object_pool_access::next(o)) {
      object_pool_access::prev(object_pool_access::next(o)) = object_pool_access::prev(o);
    }
    object_pool_access::next(o) = free_list_;
    object_pool_access::prev(o) = 0;
    free_list_ = o;
  }

 private:
  // A block: this header, then room for `count` objects.
  struct block {
    block* next;
    std::size_t count;
  };
  static_assert(alignof(Object) <= alignof(std::max_align_t), "objects are placed after a block header");
  static constexpr std::size_t header_size =
      (sizeof(block) + alignof(Object) - 1) / alignof(Object) * alignof(Object);
  // Blocks grow from a few objects (a reactor with few registrations costs
  // little) to a bound (a block stays a small allocation).
  static constexpr std::size_t first_block = 4;
  static constexpr std::size_t largest_block = 64;

  // Room for one more object (the caller constructs it, then counts it
  // taken, so a constructor that throws leaves the room unused).
  void* next_slot() {
    if (unused_ == 0) {
      const std::size_t count = blocks_ ? (blocks_->count < largest_block ? 2 * blocks_->count : largest_block)
                                        : first_block;
      void* raw = ::operator new(header_size + count * sizeof(Object));
      block* b = static_cast<block*>(raw);
      b->next = blocks_;
      b->count = count;
      blocks_ = b;
      slots_ = static_cast<char*>(raw) + header_size;
      unused_ = count;
    }
    return slots_ + (blocks_->count - unused_) * sizeof(Object);
  }

  void link_live(Object* o) {
    object_pool_access::next(o) = live_list_;
    object_pool_access::prev(o) = 0;
    if (live_list_) object_pool_access::prev(live_list_) = o;
    live_list_ = o;
  }

  void destroy_list(Object* list) {
    while (list) {
      Object* o = list;
      list = object_pool_access::next(o);
      object_pool_access::destroy(o);
    }
  }

  Object* live_list_ = 0;
  Object* free_list_ = 0;
  block* blocks_ = 0;
  char* slots_ = 0;         // the objects of the newest block
  std::size_t unused_ = 0;  // rooms not yet used in the newest block
};

}  // namespace detail
}  // namespace asio

#include "asio/detail/pop_options.hpp"

#endif  // ASIO_DETAIL_OBJECT_POOL_HPP
