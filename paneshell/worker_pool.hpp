#pragma once
// A fixed set of worker threads over one unbounded first-in-first-out queue.
// The bridge submits page requests to it and stops it without waiting; the
// toolkit posts page calls and window events to it and drains it.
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

// submit() or post() after shutdown().
class PoolStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every queued and running item, then joins the workers; never
  // called from one of its own workers.
  ~WorkerPool();

  // Queues `work`; the future holds its result or its exception. PoolStopped after shutdown().
  std::future<void> submit(std::function<void()> work);
  // Queues `work` with no one to answer; its failure is its own and the worker
  // serves the next item. PoolStopped after shutdown().
  void post(std::function<void()> work);
  // Takes no new work; queued and running items still run. Does not wait.
  void shutdown() noexcept;
  // Waits until the queue is empty and no item runs.
  void drain();
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  void enqueue(std::packaged_task<void()> task);
  void run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::packaged_task<void()>> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace paneshell
