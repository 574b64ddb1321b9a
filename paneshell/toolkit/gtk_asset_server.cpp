#include "toolkit/gtk_asset_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "toolkit/uri_text.hpp"

namespace paneshell::toolkit {
namespace fs = std::filesystem;

namespace {

constexpr int FIRST_PORT = 20000;
constexpr int PORT_SPAN = 40000;

bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// The canonical file for a decoded request path, or an empty path when the
// request names nothing servable: a directory, a missing file, a name with a
// dot segment or a NUL, or anything whose real location lies outside `root`
// (symbolic links are followed before the check).
fs::path resolve(const fs::path& root, const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return {};
  if (request_path.find('\0') != std::string::npos) return {};
  if (request_path.find('\\') != std::string::npos) return {};
  std::string rel = request_path.substr(1);
  if (rel.empty()) return {};
  fs::path relative(rel);
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return {};
  }
  std::error_code ec;
  fs::path real = fs::canonical(root / relative, ec);
  if (ec || !inside(root, real)) return {};
  if (!fs::is_regular_file(real, ec) || ec) return {};
  return real;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int preferred_port(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return FIRST_PORT + static_cast<int>(hash % PORT_SPAN);
}

std::string content_type(const fs::path& file) {
  static const std::array<std::pair<const char*, const char*>, 18> TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : TYPES) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

struct AssetServer::State {
  httplib::Server server;
  std::thread thread;
};

AssetServer::AssetServer(const fs::path& folder, int first_port)
    : state_(std::make_unique<State>()) {
  const fs::path root = fs::canonical(folder);
  auto& server = state_->server;

  // The library's default shares the port (SO_REUSEPORT): a second server, of
  // this program or any other, would then get part of the page's requests.
  // SO_REUSEADDR alone only lets a new start reuse a port left in TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });

  // One request per connection: stop() waits for every open connection to
  // time out, and the web view would keep one open after each load, holding
  // the window's close for the whole keep-alive time. The timeout still
  // bounds the wait for a connection's first request; at zero, a request that
  // reached the socket more than a few milliseconds after the connection was
  // taken up went unread and the connection was closed on it.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(1);

  int chosen = 0;
  for (int i = 0; i < PORT_SPAN; ++i) {
    int candidate = FIRST_PORT + (first_port - FIRST_PORT + i) % PORT_SPAN;
    if (server.bind_to_port("127.0.0.1", candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen == 0) throw std::runtime_error("no free loopback port for the page server");
  port_ = chosen;

  const std::string host_ip = "127.0.0.1:" + std::to_string(port_);
  const std::string host_name = "localhost:" + std::to_string(port_);
  server.set_pre_routing_handler(
      [host_ip, host_name](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
          res.status = 405;
          res.set_header("Allow", "GET, HEAD");
          return httplib::Server::HandlerResponse::Handled;
        }
        // Exactly one Host, as HTTP/1.1 asks: with two, which one a proxy or a
        // browser acted on is anyone's guess.
        if (req.get_header_value_count("Host") != 1) {
          res.status = 400;
          return httplib::Server::HandlerResponse::Handled;
        }
        // A page of another site may reach a loopback port through DNS rebinding;
        // its requests carry that site's name as Host.
        const std::string host = req.get_header_value("Host");
        if (host != host_ip && host != host_name) {
          res.status = 403;
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) {
    fs::path file = resolve(root, req.path);
    if (file.empty()) {
      res.status = 404;
      return;
    }
    try {
      res.set_content(read_file(file), content_type(file));
    } catch (const std::exception&) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
  state_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so the destructor needs it running.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AssetServer::~AssetServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AssetServer::url_of(const std::string& file_name) const {
  return origin() + "/" + uri_path_segment(file_name);
}

}  // namespace paneshell::toolkit
