// The data folder's lock on POSIX systems: flock on a file in the folder, and a
// Unix-domain socket beside it on which later starts ask the holder to come
// forward. The folder is opened once and everything after is reached through
// that descriptor: the folder whose owner and mode were checked is the one
// used, and the socket's address stays short whatever the folder's path
// (/proc/self/fd/N/..., where a path would have to fit 108 bytes).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/instance_lock.hpp"
#include "platform/platform.hpp"

namespace paneshell::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* LOCK_NAME = "instance.lock";
constexpr const char* SOCKET_NAME = "instance.socket";
// A request is this text and nothing else; the answer comes once it has been
// acted on. The listener reads no more than the request's length.
constexpr std::string_view REQUEST = "come forward\n";
constexpr std::string_view ANSWER = "ok\n";
// How long the listener gives a connected peer to send its request.
constexpr auto REQUEST_WAIT = 250ms;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  void reset() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates the missing folders of `data`, each open to the user alone.
void create_folder(const fs::path& data) {
  std::vector<fs::path> missing;
  for (fs::path p = data; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + it->string());
  }
}

// The data folder, created where needed and opened: the user's own, and
// closed to everybody else.
Fd open_folder(const fs::path& data) {
  create_folder(data);
  Fd folder(open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) fail("cannot open the data folder " + data.string());
  struct stat status {};
  if (fstat(folder.get(), &status) != 0) fail("cannot read the data folder " + data.string());
  if (status.st_uid != geteuid()) {
    throw UnsafeDataFolder("the data folder " + data.string() + " belongs to another user");
  }
  if ((status.st_mode & 077) != 0 && fchmod(folder.get(), status.st_mode & 0700) != 0) {
    fail("cannot close the data folder " + data.string() + " to other users");
  }
  return folder;
}

sockaddr_un socket_address(const Fd& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path =
      "/proc/self/fd/" + std::to_string(folder.get()) + "/" + std::string(SOCKET_NAME);
  static_assert(sizeof address.sun_path > 14 + 10 + 1 + 15);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(const Fd& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == geteuid();
}

// Waits until one of `fds` can be read or `deadline` passes; false on time-out.
bool wait_readable(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    const int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads from a non-blocking socket until `expected` has come, anything else
// has come, the peer has gone, `stop` can be read or `deadline` passes.
bool receive_exactly(const Fd& socket, std::string_view expected, Clock::time_point deadline,
                     int stop = -1) {
  std::size_t matched = 0;
  while (matched < expected.size()) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (!wait_readable(fds, stop >= 0 ? 2 : 1, deadline) || fds[1].revents != 0) return false;
    char bytes[16];
    const std::size_t wanted = std::min(sizeof bytes, expected.size() - matched);
    const ssize_t got = recv(socket.get(), bytes, wanted, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    if (expected.substr(matched, static_cast<std::size_t>(got)) !=
        std::string_view(bytes, static_cast<std::size_t>(got))) {
      return false;
    }
    matched += static_cast<std::size_t>(got);
  }
  return true;
}

bool send_all(const Fd& socket, std::string_view text) {
  return send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Asks the program listening in `folder` to come forward; true once it has
// answered, before `deadline`.
bool ask_to_come_forward(const Fd& folder, Clock::time_point deadline) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) fail("cannot make a socket");
  const sockaddr_un address = socket_address(folder);
  // Refused or missing: the holder is not listening yet, or any more.
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  return same_user(socket) && send_all(socket, REQUEST) &&
         receive_exactly(socket, ANSWER, deadline);
}

}  // namespace

struct PosixState final : InstanceLock::State {
  Fd folder;
  Fd lock;
  Fd listener;
  Fd stop{eventfd(0, EFD_CLOEXEC)};
  std::thread thread;

  ~PosixState() override {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(stop.get(), &one, sizeof one);
      thread.join();
    }
    // The socket goes while the lock is still held: it is this run's, not the next one's.
    if (listener) unlinkat(folder.get(), SOCKET_NAME, 0);
  }

  void listen(const fs::path& data) {
    if (!stop) fail("cannot make an event descriptor");
    // A socket left by a run that did not end cleanly.
    if (unlinkat(folder.get(), SOCKET_NAME, 0) != 0 && errno != ENOENT) {
      fail("cannot remove the old socket in " + data.string());
    }
    listener = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) fail("cannot make a socket");
    const sockaddr_un address = socket_address(folder);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      listener = Fd();
      fail("cannot make the socket in " + data.string());
    }
    if (fchmodat(folder.get(), SOCKET_NAME, 0600, 0) != 0 || ::listen(listener.get(), 8) != 0) {
      fail("cannot listen on the socket in " + data.string());
    }
    thread = std::thread([this] { serve(); });
  }

  // One peer at a time: each gets REQUEST_WAIT to send its request. Only the
  // user's own processes are heard.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) {
        // Out of descriptors, say: pause rather than spin, and stay stoppable.
        pollfd wait_stop{stop.get(), POLLIN, 0};
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED &&
            poll(&wait_stop, 1, 100) > 0) {
          return;
        }
        continue;
      }
      if (!same_user(peer) ||
          !receive_exactly(peer, REQUEST, Clock::now() + REQUEST_WAIT, stop.get())) {
        continue;
      }
      requests.answer();
      send_all(peer, ANSWER);
    }
  }
};

std::optional<InstanceLock> InstanceLock::take(const fs::path& data,
                                               std::chrono::milliseconds patience) {
  auto state = std::make_unique<PosixState>();
  state->folder = open_folder(data);
  state->lock =
      Fd(openat(state->folder.get(), LOCK_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock) fail("cannot open the lock file in " + data.string());
  const bool taken = take_or_ask(
      [&] {
        if (flock(state->lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) fail("cannot lock " + data.string());
        return false;
      },
      [&](Clock::time_point deadline) { return ask_to_come_forward(state->folder, deadline); },
      data, patience);
  if (!taken) return std::nullopt;
  state->listen(data);
  return InstanceLock(std::move(state));
}

}  // namespace paneshell::platform
