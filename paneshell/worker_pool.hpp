#pragma once
// A fixed set of worker threads over one unbounded first-in-first-out queue.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace paneshell {

// submit() after shutdown().
class PoolStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every queued and running item, then joins the workers.
  ~WorkerPool();

  // Queues `work`; the future holds its result or its exception. PoolStopped after shutdown().
  std::future<void> submit(std::function<void()> work);
  // Takes no new work; queued and running items still run. Does not wait.
  void shutdown() noexcept;
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace paneshell
