#pragma once
// A loopback HTTP server that hands the web view the files of one folder and
// nothing else: GET and HEAD only, no listings, no way out of the folder, and
// only requests addressed to its own host and port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace paneshell::toolkit {

// First port tried for a given key: the same key always gives the same port in
// 20000..59999, so the page's origin (and with it its local storage) stays put.
int preferred_port(std::string_view key);

// The media type sent for a file name, by its extension.
std::string content_type(const std::filesystem::path& file);

class AssetServer {
 public:
  // Serves `folder` on 127.0.0.1, on `first_port` or, when that is taken, the
  // next free port above it. Throws std::runtime_error when no port is free.
  AssetServer(const std::filesystem::path& folder, int first_port);
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;
  ~AssetServer();  // stops listening and joins the server thread

  int port() const noexcept { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"
  // The URL of a file of the folder, its name percent-encoded.
  std::string url_of(const std::string& file_name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace paneshell::toolkit
