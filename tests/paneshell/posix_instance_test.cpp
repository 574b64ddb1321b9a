// The POSIX form of the data folder's lock: what it makes in the folder and
// with what modes, which folders it refuses, and peers on its socket that are
// not a later start of the user's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace paneshell::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 1000ms;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A user id with no passwd entry, for acting as somebody else (needs root).
uid_t stranger() {
  uid_t id = 54321;
  while (getpwuid(id)) ++id;
  return id;
}

// A connected socket to `path`, or -1.
int connect_to(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PosixInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("posix_instance_test_" + std::to_string(rd()));
    fs::create_directories(base_);
    data_ = base_ / "local" / "vasq_Corvane_x412" / "modern";
  }
  void TearDown() override { fs::remove_all(base_); }

  static bool answered(const fs::path& data) {
    return std::async(std::launch::async,
                      [&] { return !InstanceLock::take(data, PATIENCE).has_value(); })
        .get();
  }

  fs::path base_, data_;
};

TEST_F(PosixInstanceTest, MakesOnlyWhatTheLockNeedsForTheUserAlone) {
  {
    std::optional<InstanceLock> lock = InstanceLock::take(data_, PATIENCE);
    ASSERT_TRUE(lock);
    for (const fs::path& folder : {base_ / "local", base_ / "local" / "vasq_Corvane_x412", data_}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(data_ / "instance.lock"), 0600u);
    EXPECT_TRUE(fs::is_socket(data_ / "instance.socket"));
    EXPECT_EQ(mode_of(data_ / "instance.socket"), 0600u);
  }
  // The socket goes with the holder; the lock file stays for the next start.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"instance.lock"});
}

TEST_F(PosixInstanceTest, AFolderOpenToOthersIsClosedAndOneOfAnotherUserIsRefused) {
  fs::create_directories(data_);
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  {
    std::optional<InstanceLock> lock = InstanceLock::take(data_, PATIENCE);
    ASSERT_TRUE(lock);
    EXPECT_EQ(mode_of(data_), 0700u);
  }
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ASSERT_EQ(chown(data_.c_str(), stranger(), stranger()), 0);
  try {
    InstanceLock::take(data_, PATIENCE);
    ADD_FAILURE() << "a folder of another user was taken";
  } catch (const UnsafeDataFolder& error) {
    EXPECT_EQ(std::string(error.what()),
              "the data folder " + data_.string() + " belongs to another user");
  }
  EXPECT_FALSE(fs::exists(data_ / "instance.socket"));
}

TEST_F(PosixInstanceTest, ASocketLeftByARunThatDiedIsReplaced) {
  fs::create_directories(data_);
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (data_ / "instance.socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);  // bound, never listened on: what a killed run leaves
  std::optional<InstanceLock> lock = InstanceLock::take(data_, PATIENCE);
  ASSERT_TRUE(lock);
  lock->on_come_forward([] {});
  EXPECT_TRUE(answered(data_));
}

TEST_F(PosixInstanceTest, PeersThatAreNoLaterStartChangeNothing) {
  std::optional<InstanceLock> lock = InstanceLock::take(data_, PATIENCE);
  ASSERT_TRUE(lock);
  std::atomic<int> forwarded{0};
  lock->on_come_forward([&] { ++forwarded; });
  const fs::path socket_path = data_ / "instance.socket";

  // What the peer does once it has sent its bytes.
  enum class Then { goes, waits_for_the_end, stays_while_a_later_start_asks };
  struct Case {
    const char* name;
    std::string bytes;
    Then then;
  };
  const Case cases[] = {
      {"connects and goes", "", Then::goes},
      {"connects and says nothing", "", Then::waits_for_the_end},
      {"rubbish", std::string("\x01\xff rm -rf / \x00\n", 14), Then::waits_for_the_end},
      {"the request in other letters", "COME FORWARD\n", Then::waits_for_the_end},
      {"the request cut short", "come forward", Then::waits_for_the_end},
      {"64 KiB", std::string(65536, 'x'), Then::waits_for_the_end},
      {"connects and stays silent", "", Then::stays_while_a_later_start_asks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int peer = connect_to(socket_path);
    ASSERT_GE(peer, 0);
    if (!c.bytes.empty()) {
      // The listener stops reading at the first wrong byte; the rest may not fit.
      const ssize_t sent = send(peer, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      EXPECT_GT(sent, 0);
    }
    if (c.then == Then::goes) close(peer);
    if (c.then == Then::waits_for_the_end) {
      // No answer comes: the listener closes the connection.
      pollfd wait{peer, POLLIN, 0};
      ASSERT_EQ(poll(&wait, 1, 5000), 1);
      char answer[8];
      EXPECT_LE(recv(peer, answer, sizeof answer, MSG_DONTWAIT), 0);
      close(peer);
    }
    EXPECT_EQ(forwarded.load(), 0);
    // A real later start is still heard, and soon.
    EXPECT_TRUE(answered(data_));
    EXPECT_EQ(forwarded.exchange(0), 1);
    if (c.then == Then::stays_while_a_later_start_asks) close(peer);
  }
}

TEST_F(PosixInstanceTest, AnotherUserCannotReachTheHolderNorIsHeardThroughAnOpenedSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  std::optional<InstanceLock> lock = InstanceLock::take(data_, PATIENCE);
  ASSERT_TRUE(lock);
  std::atomic<int> forwarded{0};
  lock->on_come_forward([&] { ++forwarded; });
  const std::string socket_path = (data_ / "instance.socket").string();
  const uid_t other = stranger();

  // What another user's process gets, told by its exit code: 0 could not
  // connect, 1 connected but got no answer, 2 answered, 3 could not become
  // that user. Only async-signal-safe calls after fork().
  const auto as_other_user = [&]() -> int {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 ||
          setresuid(other, other, other) != 0) {
        _exit(3);
      }
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(0);
      static const char request[] = "come forward\n";
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      pollfd wait{fd, POLLIN, 0};
      char answer[8];
      if (poll(&wait, 1, 3000) == 1 && recv(fd, answer, sizeof answer, 0) > 0) _exit(2);
      _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(as_other_user(), 0);  // the folder keeps others out
  // Even with the folder and the socket opened to everybody, the holder hears
  // only its own user.
  for (const fs::path& folder : {base_ / "local", base_ / "local" / "vasq_Corvane_x412", data_})
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);
  EXPECT_EQ(as_other_user(), 1);
  EXPECT_EQ(forwarded.load(), 0);
  EXPECT_TRUE(answered(data_));
  EXPECT_EQ(forwarded.load(), 1);
}

}  // namespace
}  // namespace paneshell::platform
