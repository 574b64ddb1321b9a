// The page server against real loopback requests.
#include "toolkit/gtk_asset_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test runs a real server on a fresh temporary folder and asks it for files over loopback.
// SetUp lays out files inside and outside site_, with one link leading each way, and only then
// starts the server on that folder. The tests go through get() or their own httplib client and
// compare status, body and headers with what was laid out. TearDown stops the server before the
// folder is deleted, so nothing is served from a half-removed tree.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test runs apart. It also feeds the port, since preferred_port is
    // given this path.
    base_ = fs::temp_directory_path() / ("asset_server_" + std::to_string(rd()));
    site_ = base_ / "site";
    fs::create_directories(site_ / "sub");
    write(site_ / "index.html", "<p>hi</p>");
    write(site_ / "sub" / "app.js", "var a = 1;");
    write(site_ / "two words.css", "p{}");
    // Sits one level above site_, where "/../secret.txt" would land. Its text is what the refusal
    // test searches replies for.
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", site_ / "link_out.txt");
    fs::create_symlink(site_ / "index.html", site_ / "link_in.html");
    server_ = std::make_unique<paneshell::toolkit::AssetServer>(
        site_, paneshell::toolkit::preferred_port(base_.string()));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  // Uses a new client for each request. With an empty `host`, httplib fills in the Host header
  // itself. The result tests false when no response came at all, so callers assert it before
  // reading through it.
  httplib::Result get(const std::string& target, const std::string& host = "") {
    httplib::Client client("127.0.0.1", server_->port());
    httplib::Headers headers;
    if (!host.empty()) headers.emplace("Host", host);
    return client.Get(target.c_str(), headers);
  }

  fs::path base_, site_;
  std::unique_ptr<paneshell::toolkit::AssetServer> server_;
};

TEST_F(AssetServerTest, ServesFilesOfTheFolderWithTheirType) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // "%20" has to be decoded to find "two words.css", and link_in.html shows that a link is
  // followed when its target stays inside the folder.
  const Case cases[] = {
      {"/index.html", "<p>hi</p>", "text/html; charset=utf-8"},
      {"/sub/app.js", "var a = 1;", "text/javascript; charset=utf-8"},
      {"/two%20words.css", "p{}", "text/css; charset=utf-8"},
      {"/link_in.html", "<p>hi</p>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->body, c.body) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.target;
  }
}

TEST_F(AssetServerTest, RefusesEverythingOutsideTheFolderAndListings) {
  // "%5c" decodes to a backslash and "%00" to a NUL, at which a C string would end, leaving the
  // existing "/index.html".
  const char* targets[] = {
      "/",     // no listing
      "/sub",  // nor of a sub-folder
      "/sub/",
      "/../secret.txt",
      "/%2e%2e/secret.txt",  // encoded dot segments
      "/%2E%2E%2Fsecret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/link_out.txt",  // a link leading out of the folder
      "/missing.html",
      "/index.html%00.txt",
  };
  for (const char* target : targets) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_NE(res->status, 200) << target;
    // Checked besides the status, so that an error reply carrying the file's text fails too.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(AssetServerTest, AnswersOnlyItsOwnHostNames) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200},
      {"evil.example:" + port, 403}, {"127.0.0.1", 403},
      {"127.0.0.1:1" + port, 403},   {"localhost.evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    auto res = get("/index.html", c.host);
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
  }
}

TEST_F(AssetServerTest, TakesOnlyGetAndHead) {
  httplib::Client client("127.0.0.1", server_->port());
  auto head = client.Head("/index.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto post = client.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto put = client.Put("/index.html", "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
}

TEST_F(AssetServerTest, KeepsItsPortAcrossStartsAndMovesOnWhenTaken) {
  const int first = paneshell::toolkit::preferred_port(base_.string());
  // The same path must give the same port, here within 20000 to 59999.
  EXPECT_EQ(first, paneshell::toolkit::preferred_port(base_.string()));
  EXPECT_GE(first, 20000);
  EXPECT_LT(first, 60000);
  // The fixture's server holds the preferred port unless something else did.
  const int taken = server_->port();
  // The fixture's server still listens on `taken`, so this one has to settle on another port, and
  // url_of must name that one.
  paneshell::toolkit::AssetServer second(site_, taken);
  EXPECT_NE(second.port(), taken);
  EXPECT_EQ(second.url_of("two words.css"),
            "http://127.0.0.1:" + std::to_string(second.port()) + "/two%20words.css");
  // Once the first one stops, its port is free again for the next start.
  server_.reset();
  paneshell::toolkit::AssetServer again(site_, taken);
  EXPECT_EQ(again.port(), taken);
}

}  // namespace
