#pragma once
// A mutex that remembers when a holder left its section by an exception.
// State guarded by it may then be half-updated, so every later locker is
// refused instead of trusting it.

#include <exception>
#include <mutex>
#include <optional>

namespace velt::veil {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(o.m_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }

   private:
    PoisonableMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The lock, or nothing when an earlier holder failed inside it.
  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
};

}  // namespace velt::veil
