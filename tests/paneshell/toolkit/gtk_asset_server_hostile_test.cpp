// The page server against requests that an HTTP client library would not send
// as written: written byte for byte on a raw loopback socket, so that no client
// normalises the path, fills in a Host header or refuses a method.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "toolkit/gtk_asset_server.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* SECRET = "outside-the-folder";

struct Reply {
  int status = 0;  // 0: no status line came
  std::string text;
};

// Sends `request` as is, `pause` after connecting, and reads until the server
// closes the connection.
Reply exchange(int port, const std::string& request,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Reply reply;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return reply;
  std::unique_ptr<int, void (*)(int*)> closer(new int(sock), [](int* s) {
    ::close(*s);
    delete s;
  });
  timeval limit{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return reply;
  std::this_thread::sleep_for(pause);
  if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.text.append(buffer, static_cast<std::size_t>(n));
  }
  if (reply.text.rfind("HTTP/1.", 0) == 0 && reply.text.size() >= 12)
    reply.status = std::stoi(reply.text.substr(9, 3));
  return reply;
}

class AssetServerHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("asset_server_hostile_" + std::to_string(rd()));
    site_ = base_ / "site";
    fs::create_directories(site_ / "sub");
    fs::create_directories(base_ / "private");
    write(site_ / "index.html", "<p>hi</p>");
    write(base_ / "secret.txt", SECRET);
    write(base_ / "private" / "secret.txt", SECRET);
    // Links that lead out of the folder, each a different way.
    fs::create_directory_symlink(base_ / "private", site_ / "dir_out");
    fs::create_symlink("../secret.txt", site_ / "relative_out.txt");
    fs::create_symlink("../../private/secret.txt", site_ / "sub" / "deep_out.txt");
    fs::create_symlink(site_ / "relative_out.txt", site_ / "chain_out.txt");
    fs::create_directory_symlink("/", site_ / "root");
    fs::create_symlink(site_ / "missing.txt", site_ / "dangling.txt");
    server_ = std::make_unique<paneshell::toolkit::AssetServer>(
        site_, paneshell::toolkit::preferred_port(base_.string()));
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  Reply get(const std::string& target, const std::string& headers) {
    return exchange(server_->port(),
                    "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  }
  Reply get(const std::string& target) { return get(target, "Host: " + host_ + "\r\n"); }

  fs::path base_, site_;
  std::string host_;
  std::unique_ptr<paneshell::toolkit::AssetServer> server_;
};

TEST_F(AssetServerHostile, TheFixtureReachesItsOwnFiles) {
  // Without this the refusals below would prove nothing.
  auto reply = get("/index.html");
  EXPECT_EQ(reply.status, 200) << reply.text;
  EXPECT_NE(reply.text.find("<p>hi</p>"), std::string::npos);
}

TEST_F(AssetServerHostile, AClientSlowToSendItsRequestIsAnsweredAndTheConnectionCloses) {
  // A loaded machine may take a while between the connect and the request;
  // the connection is then closed after its one answer, so that none stays
  // open to hold up the server's stop.
  auto reply = exchange(server_->port(), "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
                        std::chrono::milliseconds(300));
  EXPECT_EQ(reply.status, 200) << reply.text;
  EXPECT_NE(reply.text.find("<p>hi</p>"), std::string::npos);
  EXPECT_NE(reply.text.find("Connection: close\r\n"), std::string::npos) << reply.text;
}

TEST_F(AssetServerHostile, EncodedTraversalAndAbsolutePathsStayInside) {
  const std::string absolute = (base_ / "secret.txt").string();
  const std::string targets[] = {
      "/../secret.txt",  // as written: no client squeezed it
      "/sub/../../secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/.%2e/secret.txt",
      "/%2e./secret.txt",
      "/%2E%2e%2Fsecret.txt",
      "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/%2e%2e%5csecret.txt",
      "/..\\secret.txt",
      "/%252e%252e%252fsecret.txt",  // encoded twice: decoded once only
      "/sub/%252e%252e/%252e%252e/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",  // overlong UTF-8 dots
      "/..;/secret.txt",
      "/" + absolute,  // "//tmp/…/secret.txt"
      "/%2f" + absolute.substr(1),
      absolute,  // a target that is an absolute file path
      "http://" + host_ + "/../secret.txt",
      "http://" + host_ + "/" + absolute,
  };
  for (const auto& target : targets) {
    auto reply = get(target);
    EXPECT_NE(reply.status, 200) << target << "\n" << reply.text;
    EXPECT_EQ(reply.text.find(SECRET), std::string::npos) << target;
  }
}

TEST_F(AssetServerHostile, LinksLeadingOutOfTheFolderAreRefused) {
  const char* targets[] = {
      "/dir_out/secret.txt",  // a folder link
      "/relative_out.txt",    // a relative link
      "/sub/deep_out.txt",    // from a sub-folder, two levels up
      "/chain_out.txt",       // a link to a link that leads out
      "/root/etc/passwd",     // a link to the file-system root
      "/dangling.txt",        // a link to nothing
  };
  for (const char* target : targets) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 404) << target << "\n" << reply.text;
    EXPECT_EQ(reply.text.find(SECRET), std::string::npos) << target;
    EXPECT_EQ(reply.text.find("root:"), std::string::npos) << target;
  }
}

TEST_F(AssetServerHostile, RequestsWithoutItsOwnHostAreRefused) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string headers;
  };
  const Case cases[] = {
      {"no Host at all", ""},
      {"empty Host", "Host: \r\n"},
      {"foreign Host first", "Host: evil.example:" + port + "\r\nHost: " + host_ + "\r\n"},
      {"foreign Host second", "Host: " + host_ + "\r\nHost: evil.example:" + port + "\r\n"},
      {"trailing dot", "Host: 127.0.0.1.:" + port + "\r\n"},
      {"user info", "Host: evil.example@127.0.0.1:" + port + "\r\n"},
      {"padding inside", "Host: 127.0.0.1 :" + port + "\r\n"},
  };
  for (const auto& c : cases) {
    auto reply = get("/index.html", c.headers);
    EXPECT_NE(reply.status, 200) << c.what << "\n" << reply.text;
    EXPECT_EQ(reply.text.find("<p>hi</p>"), std::string::npos) << c.what;
  }
  // HTTP/1.0 has no Host: refused as well.
  auto old = exchange(server_->port(), "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.status, 200) << old.text;
  EXPECT_EQ(old.text.find("<p>hi</p>"), std::string::npos);
}

TEST_F(AssetServerHostile, MethodsOtherThanGetAndHeadAreRefused) {
  const char* methods[] = {"POST",  "PUT",   "DELETE",  "OPTIONS",
                           "TRACE", "PATCH", "CONNECT", "PROPFIND"};
  for (const char* method : methods) {
    for (const std::string target : {"/index.html", "*"}) {
      auto reply = exchange(server_->port(),
                            std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host_ +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_GE(reply.status, 400) << method << " " << target << "\n" << reply.text;
      EXPECT_EQ(reply.text.find("<p>hi</p>"), std::string::npos) << method << " " << target;
    }
  }
  // Nothing of those requests changed the folder.
  EXPECT_TRUE(fs::exists(site_ / "index.html"));
  auto reply = get("/index.html");
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
