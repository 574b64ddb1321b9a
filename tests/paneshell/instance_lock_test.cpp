// The data folder's lock on this platform: the first take holds it, later ones
// are answered by the holder's handler, a holder that does not answer is
// reported, and the lock is free again once its holder has gone. The later
// starts run on threads of their own, as other processes would (on Windows a
// mutex owned by a thread is taken again by that thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.hpp"

namespace paneshell::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 1000ms;

fs::path u8path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("instance_lock_test_" + std::to_string(rd()));
  }
  void TearDown() override { fs::remove_all(base_); }

  // A later start for `data`, on a thread of its own: true when it found the
  // lock held and was answered.
  static bool answered(const fs::path& data, std::chrono::milliseconds patience = PATIENCE) {
    return std::async(std::launch::async,
                      [&] { return !InstanceLock::take(data, patience).has_value(); })
        .get();
  }

  fs::path base_;
};

TEST_F(InstanceLockTest, TheFirstHoldsItLaterStartsAreAnsweredAndItIsFreeOnceReleased) {
  struct Case {
    const char* name;
    fs::path data;
  };
  // Longer than a socket's address can hold, and a name outside ASCII.
  fs::path deep = base_;
  for (int i = 0; i < 4; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  const Case cases[] = {
      {"plain", base_ / "plain" / "vasq_Corvane_x412" / "modern"},
      {"a path of 250 bytes and more", deep},
      {"Persian", base_ / u8path("\u06a9\u0627\u0631\u0628\u0631") / "modern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> forwarded{0};
    {
      std::optional<InstanceLock> lock = InstanceLock::take(c.data, PATIENCE);
      ASSERT_TRUE(lock);
      lock->on_come_forward([&] { ++forwarded; });
      EXPECT_TRUE(answered(c.data));
      EXPECT_TRUE(answered(c.data));
      EXPECT_EQ(forwarded.load(), 2);
    }
    std::optional<InstanceLock> again = InstanceLock::take(c.data, PATIENCE);
    EXPECT_TRUE(again);
    EXPECT_EQ(forwarded.load(), 2);
  }
}

TEST_F(InstanceLockTest, ARequestBeforeTheHandlerIsAnsweredAtOnceAndHandedToIt) {
  const fs::path data = base_ / "data";
  std::optional<InstanceLock> lock = InstanceLock::take(data, PATIENCE);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(answered(data));
  EXPECT_TRUE(answered(data));  // still one waiting request, not two
  int forwarded = 0;
  lock->on_come_forward([&] { ++forwarded; });
  EXPECT_EQ(forwarded, 1);
  // A later handler replaces it and finds nothing waiting.
  lock->on_come_forward([&] { forwarded += 10; });
  EXPECT_EQ(forwarded, 1);
  EXPECT_TRUE(answered(data));
  EXPECT_EQ(forwarded, 11);
}

TEST_F(InstanceLockTest, AHolderThatDoesNotAnswerInTimeIsReported) {
  const fs::path data = base_ / "data";
  std::optional<InstanceLock> lock = InstanceLock::take(data, PATIENCE);
  ASSERT_TRUE(lock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lock->on_come_forward([released] { released.wait(); });
  const auto asked = std::chrono::steady_clock::now();
  auto later = std::async(std::launch::async, [&] { InstanceLock::take(data, 300ms); });
  try {
    later.get();
    ADD_FAILURE() << "the later start was answered";
  } catch (const AlreadyRunning& error) {
    const std::u8string folder = data.u8string();
    EXPECT_EQ(std::string(error.what()), "the program is already running with the data folder " +
                                             std::string(folder.begin(), folder.end()) +
                                             " and could not be reached within 300 ms");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  release.set_value();
  // The holder goes on answering once it can.
  lock->on_come_forward([] {});
  EXPECT_TRUE(answered(data));
}

TEST_F(InstanceLockTest, EachDataFolderHasItsOwnLock) {
  std::optional<InstanceLock> first = InstanceLock::take(base_ / "one", PATIENCE);
  std::optional<InstanceLock> second = InstanceLock::take(base_ / "two", PATIENCE);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace paneshell::platform
