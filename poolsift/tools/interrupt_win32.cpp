// The console's Ctrl+C and Ctrl+Break. Windows runs the handler on a thread of
// its own, so it may do the work itself.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "interrupt.hpp"
#include "interrupt_state.hpp"

namespace poolsift_scan {
namespace {

std::mutex current_mutex;
std::shared_ptr<Interrupt::State> current;  // guarded by current_mutex
std::atomic<int> events_seen{0};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // the default
  if (events_seen.fetch_add(1) > 0) TerminateProcess(GetCurrentProcess(), INTERRUPTED_EXIT);
  std::shared_ptr<Interrupt::State> state;
  {
    std::lock_guard lock(current_mutex);
    state = current;
  }
  if (state) state->raise();
  return TRUE;
}

}  // namespace

struct Interrupt::Platform {
  explicit Platform(const std::shared_ptr<State>& state) {
    events_seen.store(0);
    {
      std::lock_guard lock(current_mutex);
      current = state;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }
  ~Platform() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(current_mutex);
    current.reset();
  }
};

Interrupt::Interrupt()
    : state_(std::make_shared<State>()), platform_(std::make_unique<Platform>(state_)) {}

Interrupt::~Interrupt() = default;

}  // namespace poolsift_scan
