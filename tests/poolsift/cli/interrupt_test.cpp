// Ctrl+C delivered to the process itself: the flag, the wake-up of a pause and
// the action, once. (A second Ctrl+C ends the process, so no test sends one.)
#include "interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

using poolsift_scan::Interrupt;

// What the user's Ctrl+C does; false where there is no console to send it to.
bool press_ctrl_c() {
#if defined(_WIN32)
  if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0) return true;
  // Run without a console (as under a test runner), the process makes one.
  FreeConsole();
  return AllocConsole() && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  return std::raise(SIGINT) == 0;
#endif
}

TEST(Interrupt, CtrlCRaisesTheFlagWakesThePauseAndRunsTheActionOnce) {
  Interrupt interrupt;
  EXPECT_FALSE(interrupt.requested());
  EXPECT_FALSE(interrupt.wait_for(0.01));
  std::atomic<int> runs{0};
  {
    const Interrupt::Handler handler = interrupt.on_interrupt([&] { ++runs; });
    if (!press_ctrl_c()) GTEST_SKIP() << "no console to send Ctrl+C to";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(interrupt.wait_for(60));  // wakes at once, not after a minute
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(interrupt.requested());
  }
  // The handler is gone only after its action has run.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(interrupt.wait_for(60));  // a later pause ends at once too
  // An action set after Ctrl+C came runs at once, on the caller's thread.
  const Interrupt::Handler late = interrupt.on_interrupt([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
