#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace paneshell {
namespace {

using namespace std::chrono_literals;

// A gate that blocked work waits at until the test opens it.
class Gate {
 public:
  void wait() const { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

TEST(WorkerPool, RunsItemsInTheOrderTheyWereQueued) {
  std::vector<int> order;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, RunsExactlyAsManyItemsAtOnceAsItHasThreads) {
  constexpr int THREADS = 3;
  // Declared before the pool: its workers use them until the pool is gone.
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<bool> extra_ran{false};
  WorkerPool pool(THREADS);
  EXPECT_EQ(pool.size(), static_cast<std::size_t>(THREADS));
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < THREADS; ++i) {
    blocked.push_back(pool.submit([&] {
      ++started;
      gate.wait();
    }));
  }
  auto extra = pool.submit([&] { extra_ran = true; });

  // All three blocked items get a thread; the fourth has none left.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started < THREADS && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, THREADS);
  EXPECT_EQ(extra.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(extra_ran);

  gate.open();
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(extra_ran);
}

TEST(WorkerPool, AnItemsExceptionLandsInItsFutureAndTheWorkerGoesOn) {
  WorkerPool pool(1);
  auto failed = pool.submit([] { throw std::runtime_error("item failed"); });
  auto next = pool.submit([] {});
  // Once the next item ran, the worker has let go of the failed one; reading its
  // exception earlier races (for ThreadSanitizer, which cannot see the C++
  // runtime's exception reference count) with the worker freeing it.
  EXPECT_NO_THROW(next.get());
  EXPECT_THROW(
      {
        try {
          failed.get();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "item failed");
          throw;
        }
      },
      std::runtime_error);
}

TEST(WorkerPool, PostedItemsFailAloneAndDrainWaitsForQueuedAndRunningOnes) {
  Gate gate;
  std::atomic<int> done{0};
  WorkerPool pool(2);
  pool.post([&] {
    gate.wait();
    ++done;
  });
  pool.post([] { throw std::runtime_error("nobody reads this"); });
  for (int i = 0; i < 5; ++i) pool.post([&done] { ++done; });

  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  pool.drain();  // returns only once the gated item has run too
  EXPECT_EQ(done, 6);
  opener.join();
  pool.drain();  // an idle pool drains at once
}

TEST(WorkerPool, ShutdownRefusesNewWorkWithoutWaitingAndQueuedWorkStillRuns) {
  Gate gate;
  WorkerPool pool(1);
  auto running = pool.submit([&] { gate.wait(); });
  auto queued = pool.submit([] {});

  pool.shutdown();  // returns although the first item is blocked
  EXPECT_THROW(pool.submit([] {}), PoolStopped);
  EXPECT_THROW(pool.post([] {}), PoolStopped);
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);

  gate.open();
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
  pool.shutdown();  // a second call is harmless
}

TEST(WorkerPool, DestructorWaitsForQueuedAndRunningWork) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 10; ++i) {
      pool.submit([&done] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
    pool.shutdown();
  }
  EXPECT_EQ(done, 10);
}

TEST(WorkerPool, RefusesZeroThreads) { EXPECT_THROW(WorkerPool(0), std::invalid_argument); }

}  // namespace
}  // namespace paneshell
