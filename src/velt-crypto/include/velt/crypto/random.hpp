#pragma once
// Randomness behind a replaceable seam. Production code draws through
// random_fill(); tests install their own RandomSource for a scope to make
// draws deterministic or to record their order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velt::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely; false when the source is unusable.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator (through OpenSSL's DRBG, seeded by the
// system's preferred source).
RandomSource& system_random();

// Fills `out` from the installed source. A source that fails is fatal: the
// process prints "Error: random number generator failure" and aborts, since
// no key may be made from predictable bytes.
void random_fill(std::span<std::uint8_t> out);

// Makes the calling thread's own OpenSSL state: the random generators
// (OpenSSL keeps a pair per thread) and the error queue. OpenSSL makes them
// on a thread's first draw or error mark and keeps them until the thread
// ends, some twenty small blocks. A worker whose first handshake falls in a
// burst of connections would get them in the middle of the burst's memory,
// where each of them keeps a page resident after the burst has been freed;
// a worker that calls this before it serves anything has them among its
// first blocks instead. Draws through the system generator only.
void prepare_thread_state();

// Installs `source` process-wide for the lifetime of this object; the
// previous source comes back afterwards. Meant for tests.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

// A deterministic source for tests: each draw is filled from a counter-mode
// SHA-256 stream of `seed`, and the sizes of all draws are recorded in order.
class DeterministicRandom : public RandomSource {
 public:
  explicit DeterministicRandom(std::uint64_t seed = 0) : seed_(seed) {}
  bool fill(std::span<std::uint8_t> out) override;
  const std::vector<std::size_t>& draw_sizes() const { return draws_; }

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  std::vector<std::size_t> draws_;
};

}  // namespace velt::crypto
