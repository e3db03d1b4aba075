/*
 * Checks that a lock refuses all later callers once an exception unwinds through a holder, while
 * an exception thrown before locking leaves it usable.
 */
#include "udp/native_udp_lock.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace velt::veil {
namespace {

TEST(PoisonableMutex, AHolderThatFailsPoisonsTheLock) {
  PoisonableMutex m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
  }
  ASSERT_TRUE(m.lock()) << "a clean release keeps the lock usable";
  EXPECT_THROW(
      {
        auto g = m.lock();
        ASSERT_TRUE(g);
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  // A refused lock yields a guard that tests false; it does not throw.
  EXPECT_FALSE(m.lock());
  EXPECT_FALSE(m.lock()) << "poisoning lasts";
}

TEST(PoisonableMutex, ExceptionsOutsideTheSectionDoNotPoison) {
  PoisonableMutex m;
  try {
    throw std::runtime_error("before");
  } catch (const std::exception&) {
    // Locked and released while an exception is being handled.
    auto g = m.lock();
    // Here an exception is being handled but none is unwinding, so releasing the guard must not
    // count as a failure.
    ASSERT_TRUE(g);
  }
  EXPECT_TRUE(m.lock());
}

}  // namespace
}  // namespace velt::veil
