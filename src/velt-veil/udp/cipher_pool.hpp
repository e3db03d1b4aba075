#pragma once
// AEAD contexts under one key, for threads that seal or open at the same
// time. An OpenSSL context carries the state of the operation in progress,
// so one context serves one call at a time; the pool holds one per logical
// processor.
//
// Every call writes its context, so two threads on one context, or on two
// contexts that share a cache line, pass that line between their cores on
// every call. Hence:
// - A thread keeps to the context it last used. When that one is busy it
//   takes the first free one after it and keeps to that from then on, so
//   threads no more numerous than the contexts settle on one each.
// - A context is made by the first call that takes its slot, so OpenSSL
//   allocates its memory from that thread's malloc arena, not beside the
//   other contexts as it would when one thread made them all at once.
// The key is kept until the last context is made, then zeroed.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "velt/base/secret.hpp"
#include "velt/crypto/aead.hpp"

namespace velt::veil {

// A cache line of its own: every call reads the pool, and a neighbour that
// some thread writes would take the line away from the others.
class alignas(64) CipherPool {
 public:
  explicit CipherPool(const std::array<std::uint8_t, 32>& key)
      : count_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxContexts)),
        slots_(std::make_unique<Slot[]>(count_)),
        key_(key) {}
  ~CipherPool() { base::secure_zero(key_.data(), key_.size()); }

  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  std::size_t size() const { return count_; }

  // Runs `use(cipher)` with a context that no other call is using.
  template <class F>
  decltype(auto) with(F&& use) {
    std::size_t& home = home_slot();
    const std::size_t start = home % count_;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t at = (start + i) % count_;
      Slot& slot = slots_[at];
      std::unique_lock<std::mutex> lock(slot.mu, std::try_to_lock);
      if (lock.owns_lock()) {
        if (i != 0) home = at;
        return use(cipher_in(slot));
      }
    }
    Slot& slot = slots_[start];
    std::lock_guard<std::mutex> lock(slot.mu);
    return use(cipher_in(slot));
  }

 private:
  static constexpr std::size_t kMaxContexts = 16;

  // One cache line each, so threads on neighbouring slots do not share one.
  struct alignas(64) Slot {
    std::mutex mu;
    std::optional<crypto::AeadCipher> cipher;  // made on first use
  };

  static crypto::AeadCipher aes256gcm(const std::array<std::uint8_t, 32>& key) {
    auto cipher = crypto::AeadCipher::create(crypto::AeadAlg::Aes256Gcm, key);
    // A 32-byte key always fits AES-256-GCM.
    if (!cipher) crypto::crypto_precondition_failed("AES-256-GCM key of 32 bytes");
    return std::move(cipher).value();
  }

  // The slot's context, made now if this is its first use. Called with the
  // slot's lock held, so each slot's context is made once. Makers read the
  // key concurrently; the one that makes the last context zeroes it after
  // the others' reads (acquire-release on `made_`), and none reads it later.
  crypto::AeadCipher& cipher_in(Slot& slot) {
    if (!slot.cipher) {
      slot.cipher.emplace(aes256gcm(key_));
      if (made_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
        base::secure_zero(key_.data(), key_.size());
      }
    }
    return *slot.cipher;
  }

  // The slot this thread starts from, in every pool: at first a number
  // handed out in turn, so that threads start apart; then the slot it last
  // had to move to.
  static std::size_t& home_slot() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t home = next.fetch_add(1, std::memory_order_relaxed);
    return home;
  }

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::array<std::uint8_t, 32> key_;
  std::atomic<std::size_t> made_{0};
};

}  // namespace velt::veil
