#pragma once
// Buffers handed from one component to another whole. A BufferHome is
// where a lent buffer goes back once the last user it was lent to is done
// with it, so that a pool that lends its buffers out (a tunnel connection's
// payload buffers, handed to the adapter side without a copy) gets them back
// for later reads instead of allocating and clearing new ones.

#include <cstddef>
#include <memory>
#include <vector>

#include "velt/base/bytes.hpp"

namespace velt::base {

class BufferHome {
 public:
  virtual ~BufferHome() = default;
  // Takes `buffer` back, at the size it was lent with. Called from any
  // thread, by whoever drops the buffer's last use; must not throw.
  virtual void take_back(Bytes buffer) noexcept = 0;
};

// The bytes of one read in a buffer of their own: the first `len` bytes of
// `buffer`. The buffer may be longer; it is handed on at its full size, so
// that whoever reuses it for a read of that size need not clear it again.
struct OwnedBytes {
  Bytes buffer;
  std::size_t len = 0;
  ByteSpan bytes() const { return ByteSpan(buffer).first(len); }
};

// The buffers of one read, in order, lent on whole: whoever ends up holding
// one gives it back to `home` when done (or frees it when there is none).
struct LentBuffers {
  std::vector<OwnedBytes> pieces;
  std::shared_ptr<BufferHome> home;
  std::size_t size() const {
    std::size_t n = 0;
    for (const OwnedBytes& p : pieces) n += p.len;
    return n;
  }
};

}  // namespace velt::base
