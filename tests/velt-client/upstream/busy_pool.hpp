#pragma once
// Holds one of a pool's locks on another thread for as long as it lives, so
// that the code under test finds the pool busy (it must never wait for it).

#include <future>
#include <thread>

#include "velt/client/upstream/upstream_pool.hpp"

namespace velt::client::pooltest {

class BusyPool {
 public:
  enum class Lock { Health, Connections };

  BusyPool(UpstreamPool& pool, Lock which) {
    thread_ = std::thread([this, &pool, which, release = release_.get_future()] {
      auto hold = [&](const auto&) {
        held_.set_value();
        release.wait();
      };
      if (which == Lock::Health) {
        pool.with_health(hold);
      } else {
        pool.with_connections(hold);
      }
    });
    held_.get_future().wait();
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;
  ~BusyPool() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace velt::client::pooltest
