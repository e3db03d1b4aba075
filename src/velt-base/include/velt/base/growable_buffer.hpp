#pragma once
// A byte buffer that grows at its end without zero-filling what it adds:
// for output that is always written in full before it is read (sealed
// records), where a vector's resize would clear every byte first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "velt/base/bytes.hpp"

namespace velt::base {

class GrowableBuffer {
 public:
  // `n` more bytes at the end, not initialised: the caller writes them all.
  // Earlier bytes keep their contents; pointers into the buffer may move.
  std::uint8_t* extend(std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    std::uint8_t* const at = data_.get() + size_;
    size_ += n;
    return at;
  }
  // Empties the buffer, keeping its memory for what follows.
  void clear() { size_ = 0; }
  ByteSpan bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velt::base
