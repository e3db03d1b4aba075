#pragma once
// The buffer of a BoundedQueue: first in, first out, in one ring of slots
// that is allocated on the first push and doubles when full. A queue that
// never holds an item allocates nothing, and one that does keeps a single
// block however many items pass through it (a deque, by contrast, holds two
// blocks from its construction on and takes a new one every few items
// pushed).

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace velt::base::detail {

template <typename T>
class RingFifo {
  // Items move to a larger ring one by one: a move that could throw would
  // leave them split between the two.
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

 public:
  RingFifo() = default;
  RingFifo(const RingFifo&) = delete;
  RingFifo& operator=(const RingFifo&) = delete;
  ~RingFifo() {
    clear();
    std::allocator<T>().deallocate(slots_, capacity_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(T item) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(slots_ + (head_ + size_) % capacity_)) T(std::move(item));
    ++size_;
  }
  T& front() { return slots_[head_]; }
  void pop_front() {
    slots_[head_].~T();
    head_ = (head_ + 1) % capacity_;
    --size_;
  }

  // Removes the first item for which `match` holds; the others keep their
  // order. False when none does.
  template <typename Match>
  bool remove_first(Match match) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (!match(at(i))) continue;
      for (std::size_t j = i; j + 1 < size_; ++j) at(j) = std::move(at(j + 1));
      at(size_ - 1).~T();
      --size_;
      return true;
    }
    return false;
  }

  // Calls `each` on every item, first to last.
  template <typename Each>
  void for_each(Each each) {
    for (std::size_t i = 0; i < size_; ++i) each(at(i));
  }

  void swap(RingFifo& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 4;

  T& at(std::size_t i) { return slots_[(head_ + i) % capacity_]; }

  void clear() {
    while (!empty()) pop_front();
  }

  void grow() {
    const std::size_t bigger = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
    T* moved = std::allocator<T>().allocate(bigger);
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(moved + i)) T(std::move(at(i)));
      at(i).~T();
    }
    std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = moved;
    capacity_ = bigger;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // slot of the first item
  std::size_t size_ = 0;
};

}  // namespace velt::base::detail
