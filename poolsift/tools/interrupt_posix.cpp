// SIGINT through a self-pipe: the handler only writes a byte (or, the second
// time, ends the process); a thread reads it and does the rest.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "interrupt.hpp"
#include "interrupt_state.hpp"

namespace poolsift_scan {
namespace {

std::atomic<int> signal_pipe{-1};  // write end, for the handler
std::atomic<int> signals_seen{0};

constexpr char RAISE = 1, QUIT = 0;

extern "C" void on_sigint(int) {
  // Only async-signal-safe calls here.
  const int saved = errno;
  if (signals_seen.fetch_add(1) == 0) {
    const char byte = RAISE;
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe.load(), &byte, 1);
  } else {
    const char newline = '\n';
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &newline, 1);
    ::_exit(INTERRUPTED_EXIT);
  }
  errno = saved;
}

}  // namespace

struct Interrupt::Platform {
  int read_end = -1, write_end = -1;
  struct sigaction previous {};
  std::thread reader;

  explicit Platform(const std::shared_ptr<State>& state) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("cannot make the Ctrl+C pipe");
    read_end = ends[0];
    write_end = ends[1];
    ::fcntl(read_end, F_SETFD, FD_CLOEXEC);
    ::fcntl(write_end, F_SETFD, FD_CLOEXEC);
    // The handler must never block on a full pipe.
    ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    signals_seen.store(0);
    signal_pipe.store(write_end);
    reader = std::thread([this, state] {
      for (;;) {
        char byte = QUIT;
        const ssize_t n = ::read(read_end, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == QUIT) return;
        state->raise();
      }
    });
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous);
  }

  ~Platform() {
    ::sigaction(SIGINT, &previous, nullptr);
    signal_pipe.store(-1);
    const char byte = QUIT;
    while (::write(write_end, &byte, 1) < 0 && errno == EINTR) {
    }
    reader.join();
    ::close(read_end);
    ::close(write_end);
  }
};

Interrupt::Interrupt()
    : state_(std::make_shared<State>()), platform_(std::make_unique<Platform>(state_)) {}

Interrupt::~Interrupt() = default;

}  // namespace poolsift_scan
