/*
 * Builds the certificates and servers that the network tests connect to, and keeps them alive for
 * the whole test program. A global gtest environment is registered during static initialisation;
 * its SetUp creates the state, writes the authority's certificate to a temporary folder, binds the
 * ports and starts the HTTPS threads. Handlers that must stay silent wait on a condition variable
 * in that shared state. TearDown wakes them before it stops the servers and joins their threads,
 * and only then destroys the state they use.
 */
#include "local_servers.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fault_server.hpp"
#include "poolsift/transport.hpp"
#include "test_pki.hpp"

namespace poolsift_test {
namespace {

// A bound TCP socket on 127.0.0.1 with an ephemeral port.
class Socket {
 public:
  // Binds but does not listen. The port is left at zero so that the kernel picks one, and
  // getsockname reads it back.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("getsockname");
    port_ = ntohs(address.sin_port);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

// Member order matters: the servers below are constructed from the identities above them, and
// destruction runs the other way round. The two HTTPS threads must be joined before this object
// goes away.
struct LocalServers::State {
  Identity authority = make_authority("poolsift test authority");
  Identity server = make_server(authority, {HOST, "localhost"});
  // This authority's certificate is not written to ca_file, so a client that trusts only that file
  // must refuse what it signs.
  Identity rogue_authority = make_authority("rogue authority");
  Identity rogue_server = make_server(rogue_authority, {HOST});
  // Offsets in seconds from now: valid from two hours ago until one hour ago. The signer is the
  // good authority, so expiry is the only reason to refuse it.
  Identity expired_server = make_server(authority, {HOST}, Validity{-7200, -3600});
  Identity self_signed_server = make_self_signed({HOST});
  std::filesystem::path folder;

  httplib::SSLServer good{server.cert.get(), server.key.get()};
  httplib::SSLServer rogue{rogue_server.cert.get(), rogue_server.key.get()};
  std::thread good_thread, rogue_thread;
  Socket silent;  // listens, never accepts: the kernel completes the TCP handshake
  FaultServer fault{server};
  FaultServer expired{expired_server};
  FaultServer self_signed{self_signed_server};

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;

  // Holds a handler until the test program ends (or a long safety limit).
  void hold() {
    // The predicate is tested before sleeping, so a handler that arrives after stopping was set
    // returns at once.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::seconds(30), [this] { return stopping; });
  }

  void add_routes();
};

// Called before the listening threads start, so the route tables do not change while requests are
// served.
void LocalServers::State::add_routes() {
  good.Get("/api/v2/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Test", "yes");
    res.set_content(R"({"data":[1,2,3]})", "application/json");
  });
  good.Get("/api/v2/headers", [](const httplib::Request& req, httplib::Response& res) {
    // The request headers in the order they arrived (names as sent).
    std::string lines;
    for (const auto& [name, value] : req.headers) lines += name + ": " + value + "\n";
    res.set_content(lines, "text/plain");
  });
  good.Get("/api/v2/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "first");
    // The URL has no port, so the client goes to HOST:443 again and needs the same CONNECT_TO
    // entry for the second hop.
    res.set_redirect("https://" + HOST + "/api/v2/ok");
  });
  good.Get("/api/v2/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Reason", "gone");
    res.set_content(R"({"error":"not found"})", "application/json");
  });
  good.Get("/api/v2/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "30");
    res.set_content("slow down", "text/plain");
  });
  good.Get("/api/v2/to-http", [](const httplib::Request&, httplib::Response& res) {
    // The target drops to plain http, which a client that insists on TLS has to refuse.
    res.set_redirect("http://" + HOST + "/api/v2/ok");
  });
  good.Get("/api/v2/loop", [](const httplib::Request&, httplib::Response& res) {
    // Redirects to itself, so only the client's own redirect limit ends the chain.
    res.set_redirect("https://" + HOST + "/api/v2/loop");
  });
  good.Get("/api/v2/hang", [this](const httplib::Request&, httplib::Response& res) {
    // The library sends the reply after the handler returns, so the client does not even get a
    // status line while this waits.
    hold();
    res.set_content("{}", "application/json");
  });
  good.Get("/api/v2/stall", [this](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes and delivers 10. Returning false after the wait makes the library drop
    // the connection instead of asking for the rest.
    res.set_content_provider(100, "application/json",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("[1,2,3,4,5", 10);
                               hold();
                               return false;
                             });
  });
  good.Get("/api/v2/cut", [](const httplib::Request&, httplib::Response& res) {
    // Promises 1000 bytes, sends 10, then closes the connection.
    res.set_content_provider(1000, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("[1,2,3,4,5", 10);
                               return false;
                             });
  });
  good.Get("/api/v2/slow", [](const httplib::Request&, httplib::Response& res) {
    // Eight bytes, one every 150 ms: slower in total than a 0.5 s time-out, never silent that long.
    res.set_content_provider(8, "application/json",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Each call sends the one byte at offset, so offset 3 sends "4".
                               // Eight calls take about 1.2 s in total, while no gap comes near
                               // 0.5 s.
                               std::this_thread::sleep_for(std::chrono::milliseconds(150));
                               static const char text[] = "12345678";
                               return sink.write(text + offset, 1);
                             });
  });
  good.Get("/api/v2/big", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the transport's limit, the smallest body that exceeds it.
    res.set_content_provider(poolsift::MAX_BODY_BYTES + 1, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'x');
                               (void)offset;
                               // The library calls again with a larger offset until the promised
                               // size is reached. Here length is what remains, so min trims the
                               // final block.
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  good.Get(R"(/api/v2/networks/bsc/(trending_pools|pools))",
           [](const httplib::Request&, httplib::Response& res) {
             res.set_content(R"({"data":[],"included":[]})", "application/json");
           });
  // Matches any path ending in /echo, so a test can keep its real path prefix. The target includes
  // the query string exactly as it was encoded.
  good.Get(R"(.*/echo)", [](const httplib::Request& req, httplib::Response& res) {
    // What arrived, for end-to-end checks (all of it plain ASCII without quotes here).
    res.set_content(R"({"target":")" + req.target + R"(","user_agent":")" +
                        req.get_header_value("User-Agent") + R"(","accept":")" +
                        req.get_header_value("Accept") + R"("})",
                    "application/json");
  });
  // The body differs from the good server's, so a client that wrongly accepts this certificate can
  // be recognised by its reply.
  rogue.Get("/api/v2/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rogue":true})", "application/json");
  });
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
LocalServers::LocalServers() = default;
LocalServers::~LocalServers() = default;

std::string LocalServers::route(const std::string& host, int port) {
  return host + ":443:127.0.0.1:" + std::to_string(port);
}

void LocalServers::SetUp() {
  // A client that gives up mid-reply must not kill the server with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // This already generates the keys and starts the three fault servers, each with its own accept
  // thread.
  state_ = std::make_unique<State>();
  State& s = *state_;

  // A writable array, because mkdtemp replaces the X characters in place.
  char folder_template[] = "/tmp/poolsift-net-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) throw std::runtime_error("mkdtemp");
  s.folder = folder_template;
  ca_file = (s.folder / "authority.pem").string();
  write_pem(*s.authority.cert, ca_file);

  ASSERT_TRUE(s.good.is_valid());
  ASSERT_TRUE(s.rogue.is_valid());
  s.add_routes();
  // Binding is separate from listening so that the ports are known here, before the threads start.
  good_port = s.good.bind_to_any_port("127.0.0.1");
  rogue_port = s.rogue.bind_to_any_port("127.0.0.1");
  ASSERT_GT(good_port, 0);
  ASSERT_GT(rogue_port, 0);
  // The lambda refers to the State object on the heap, which outlives this function and is
  // destroyed only after the join in TearDown.
  s.good_thread = std::thread([&s] { s.good.listen_after_bind(); });
  s.rogue_thread = std::thread([&s] { s.rogue.listen_after_bind(); });

  ASSERT_EQ(::listen(s.silent.fd(), 8), 0);
  silent_port = s.silent.port();
  refused_port = Socket().port();  // bound, then closed: nothing listens there
  fault_port = s.fault.port();
  expired_port = s.expired.port();
  self_signed_port = s.self_signed.port();
}

int LocalServers::fault_hits(const std::string& name) const { return state_->fault.hits(name); }

void LocalServers::TearDown() {
  if (!state_) return;
  State& s = *state_;
  {
    // Changing the flag under the mutex means a handler cannot check it, miss the notification and
    // then sleep out its 30 seconds.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_all();
  for (auto* server : {&s.good, &s.rogue}) {
    // stop() only takes effect once the accept loop runs.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The handlers were released first because the listening call waits for its running handlers
    // before it returns, and the joins below wait for that call.
    server->stop();
  }
  s.good_thread.join();
  s.rogue_thread.join();
  // With an error code remove_all reports failure without throwing, so a leftover folder does not
  // fail the run.
  std::error_code ignored;
  std::filesystem::remove_all(s.folder, ignored);
  // Destroys the fault servers too, which releases their stalled connections and joins their
  // threads.
  state_.reset();
}

// The function-local static registers the environment once, on the first call, even if that call
// comes from another file's static initialisation.
LocalServers& servers() {
  // gtest owns registered environments.
  static LocalServers* const environment =
      static_cast<LocalServers*>(::testing::AddGlobalTestEnvironment(new LocalServers));
  return *environment;
}

// Registered before main() runs the tests.
[[maybe_unused]] const LocalServers& registered = servers();

}  // namespace poolsift_test
