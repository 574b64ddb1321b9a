#pragma once
// A loopback server that receives what a test page reports, for tests that
// drive a real page (the program, or the shell in this process).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Receives the page's reports: POST /r with {"kind":…, "data":…}. Also serves
// a page of its own origin, to play a foreign site.
class Collector {
 public:
  Collector() {
    // One request per connection, as the page server answers: a zero keep-alive
    // time would drop a request that reaches the socket late after its connect.
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Post("/r", [this](const httplib::Request& req, httplib::Response& res) {
      json entry = json::parse(req.body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
      }
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
    server_.Get("/foreign", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(foreign_page_, "text/html");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Collector() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_foreign_page(std::string html) { foreign_page_ = std::move(html); }

  // Everything reported so far, for failure messages.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& e : entries_) text += e.dump().substr(0, 200) + "\n";
    return text;
  }

  std::vector<json> of_kind(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& e : entries_)
      if (e.is_object() && e.value("kind", "") == kind) found.push_back(e["data"]);
    return found;
  }
  // Waits until `count` reports of `kind` have come; false on time-out.
  bool wait_for(const std::string& kind, std::size_t count = 1, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : entries_) n += e.is_object() && e.value("kind", "") == kind;
      return n >= count;
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> entries_;
  std::string foreign_page_;
};

}  // namespace e2e
