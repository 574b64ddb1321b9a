// A local TLS server that answers from a cassette, as the services would: each
// request takes the next recorded exchange of its URL (https://HOST/target).
// The certificate names every host the cassette holds, signed by a test
// authority made at start.
//   cassette_server CASSETTE FOLDER [--delay SECONDS]
// writes FOLDER/ca.pem, then FOLDER/port once it listens, and serves until
// killed. --delay holds every reply that long (a request still on the wire).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poolsift/poolsift.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../net/test_pki.hpp"

namespace {

// The hosts of the cassette's URLs.
std::vector<std::string> hosts_of(const std::string& cassette) {
  std::ifstream in(cassette);
  std::set<std::string> hosts;
  std::string line;
  const std::string key = "\"url\":\"https://";
  while (std::getline(in, line)) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    const auto start = at + key.size();
    hosts.insert(line.substr(start, line.find_first_of("/:\"", start) - start));
  }
  return {hosts.begin(), hosts.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--delay")) {
    std::cerr << "usage: cassette_server CASSETTE FOLDER [--delay SECONDS]\n";
    return 2;
  }
  const std::string cassette = argv[1];
  const std::filesystem::path folder = argv[2];
  const double delay = argc == 5 ? std::atof(argv[4]) : 0.0;

  const poolsift::Replay replay = poolsift::open_cassette(cassette);
  const auto authority = poolsift_test::make_authority("poolsift test authority");
  const auto server = poolsift_test::make_server(authority, hosts_of(cassette));
  poolsift_test::write_pem(*authority.cert, (folder / "ca.pem").string());

  httplib::SSLServer tls(server.cert.get(), server.key.get());
  tls.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    std::string host = request.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    try {
      const poolsift::HttpReply reply =
          replay.transport->send(poolsift::HttpRequest{"https://" + host + request.target, {}, 20});
      response.status = reply.status;
      std::string type = "application/json";
      for (const auto& [name, value] : reply.headers) {
        if (name == "Content-Type") {
          type = value;
        } else if (name != "Content-Length" && name != "Transfer-Encoding") {
          response.set_header(name, value);
        }
      }
      response.set_content(reply.body, type);
    } catch (const poolsift::Error& e) {
      response.status = 404;
      response.set_content(e.what(), "text/plain");
    }
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cassette_server: cannot listen\n";
    return 1;
  }
  { std::ofstream(folder / "port.part") << port << "\n"; }
  std::filesystem::rename(folder / "port.part", folder / "port");
  tls.listen_after_bind();
  return 0;
}
