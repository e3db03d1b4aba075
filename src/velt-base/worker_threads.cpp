#include "velt/base/worker_threads.hpp"

namespace velt::base {

namespace {

std::atomic<WorkerThreads*> g_workers{nullptr};

}  // namespace

WorkerThreads::WorkerThreads(std::size_t count) {
  if (count == 0) count = 1;
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  g_workers.store(this, std::memory_order_release);
}

WorkerThreads::~WorkerThreads() {
  g_workers.store(nullptr, std::memory_order_release);
  stop();
  for (auto& w : workers_) w->context.stop();
  for (auto& w : workers_) w->context.shutdown();
}

asio::any_io_executor WorkerThreads::next(Resident kind) {
  std::atomic<std::size_t>& turn = turns_[static_cast<std::size_t>(kind)];
  const std::size_t i = turn.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->context.get_executor();
}

void WorkerThreads::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_.size() - 1);
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([w = workers_[i].get()] { w->context.run(); });
  }
  workers_.front()->context.run();
  stop();
  for (auto& t : threads) t.join();
}

void WorkerThreads::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) {
    w->keep.reset();
    w->context.stop();
  }
}

asio::any_io_executor next_home(const asio::any_io_executor& fallback, Resident kind) {
  if (WorkerThreads* w = g_workers.load(std::memory_order_acquire)) return w->next(kind);
  return fallback;
}

}  // namespace velt::base
