#pragma once
// AEAD contexts under one key, for threads that seal or open at the same
// time. An OpenSSL context carries the state of the operation in progress,
// so one context serves one call at a time; the pool holds one per logical
// processor. A caller takes the first free context, starting from the one
// its thread was given, and waits on that one only when all are busy.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "velt/crypto/aead.hpp"

namespace velt::veil {

class CipherPool {
 public:
  // Every context is keyed here, so the key itself is not kept.
  explicit CipherPool(const std::array<std::uint8_t, 32>& key)
      : count_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxContexts)),
        slots_(std::make_unique<Slot[]>(count_)) {
    for (std::size_t i = 0; i < count_; ++i) slots_[i].cipher.emplace(aes256gcm(key));
  }

  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  std::size_t size() const { return count_; }

  // Runs `use(cipher)` with a context that no other call is using.
  template <class F>
  decltype(auto) with(F&& use) {
    const std::size_t home = thread_number() % count_;
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& slot = slots_[(home + i) % count_];
      std::unique_lock<std::mutex> lock(slot.mu, std::try_to_lock);
      if (lock.owns_lock()) return use(*slot.cipher);
    }
    Slot& slot = slots_[home];
    std::lock_guard<std::mutex> lock(slot.mu);
    return use(*slot.cipher);
  }

 private:
  static constexpr std::size_t kMaxContexts = 16;

  // One cache line each, so threads on neighbouring contexts do not share one.
  struct alignas(64) Slot {
    std::mutex mu;
    std::optional<crypto::AeadCipher> cipher;
  };

  static crypto::AeadCipher aes256gcm(const std::array<std::uint8_t, 32>& key) {
    auto cipher = crypto::AeadCipher::create(crypto::AeadAlg::Aes256Gcm, key);
    // A 32-byte key always fits AES-256-GCM.
    if (!cipher) crypto::crypto_precondition_failed("AES-256-GCM key of 32 bytes");
    return std::move(cipher).value();
  }

  // A small number per thread, handed out in turn, so that the threads of
  // one process start from different contexts.
  static std::size_t thread_number() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
  }

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace velt::veil
