#include "worker_pool.hpp"

#include <utility>

namespace paneshell {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("a worker pool needs at least one thread");
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  } catch (...) {
    // Threads already started must be joined before the members go away.
    shutdown();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
  for (auto& worker : workers_) worker.join();
}

std::future<void> WorkerPool::submit(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw PoolStopped("the worker pool takes no new work");
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return done;
}

void WorkerPool::shutdown() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

void WorkerPool::run() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // After shutdown the queue only shrinks, so an empty one means we are done.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();  // stores the item's exception in its future
  }
}

}  // namespace paneshell
