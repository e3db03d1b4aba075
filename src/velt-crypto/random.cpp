/*
 * Sends random_fill through one process-wide atomic pointer, which starts at the OpenSSL-backed
 * system source and is swapped by ScopedRandomSource. Sources report failure as false; random_fill
 * turns that into an abort, while prepare_thread_state ignores it.
 */
#include "velt/crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velt::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // RAND_bytes takes an int length, so larger requests are split.
      const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
      if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
      done += chunk;
    }
    return true;
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom system;
  return system;
}

namespace {

std::atomic<RandomSource*>& installed() {
  static std::atomic<RandomSource*> current{&system_random()};
  return current;
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  // Empty requests never reach the source, so a DeterministicRandom does not record them.
  if (out.empty()) return;
  // Acquire pairs with the release side of the swaps, so a thread that sees a new pointer also
  // sees the source set up before it was installed.
  if (!installed().load(std::memory_order_acquire)->fill(out)) {
    std::fputs("Error: random number generator failure\n", stderr);
    std::abort();
  }
}

void prepare_thread_state() {
  std::uint8_t byte = 0;
  // The byte is thrown away, so failure is not fatal here; only its queued errors are dropped.
  if (!system_random().fill(std::span<std::uint8_t>(&byte, 1))) ERR_clear_error();
  ERR_set_mark();
  ERR_pop_to_mark();
}

ScopedRandomSource::ScopedRandomSource(RandomSource& source)
    : previous_(installed().exchange(&source, std::memory_order_acq_rel)) {}

ScopedRandomSource::~ScopedRandomSource() {
  // Puts back what this object replaced, so nested scopes must end in reverse order of their
  // creation.
  installed().store(previous_, std::memory_order_release);
}

// Hashes seed and counter, 8 little-endian bytes each, per 32-byte block. The counter runs on
// across draws and leftovers are dropped: a first draw of 40 bytes uses blocks 0 and 1, and the
// next starts at block 2.
bool DeterministicRandom::fill(std::span<std::uint8_t> out) {
  draws_.push_back(out.size());
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint8_t block_input[16];
    for (int i = 0; i < 8; ++i) {
      block_input[i] = static_cast<std::uint8_t>(seed_ >> (8 * i));
      block_input[8 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    }
    ++counter_;
    std::uint8_t block[32];
    unsigned int len = 0;
    if (EVP_Digest(block_input, sizeof block_input, block, &len, EVP_sha256(), nullptr) != 1) {
      return false;
    }
    const std::size_t n = std::min<std::size_t>(sizeof block, out.size() - done);
    std::memcpy(out.data() + done, block, n);
    done += n;
  }
  return true;
}

}  // namespace velt::crypto
