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
  enqueue(std::move(task));
  return done;
}

void WorkerPool::post(std::function<void()> work) {
  // Nobody holds the future, so the item's exception goes with its task.
  enqueue(std::packaged_task<void()>(std::move(work)));
}

void WorkerPool::enqueue(std::packaged_task<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw PoolStopped("the worker pool takes no new work");
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::shutdown() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

void WorkerPool::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // After shutdown the queue only shrinks, so an empty one means we are done.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();  // stores the item's exception in its future
    // What the item holds goes before drain() can return.
    task = std::packaged_task<void()>();
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace paneshell
