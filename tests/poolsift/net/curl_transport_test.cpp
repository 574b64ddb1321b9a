// The libcurl transport against real local TLS servers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "local_servers.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/transport.hpp"

namespace poolsift_test {
namespace {

using poolsift::CurlOptions;
using poolsift::Headers;
using poolsift::HttpRequest;

// The first match wins and case matters. A missing header gives nullopt, which keeps it apart from
// one with an empty value.
std::optional<std::string> header(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

const Headers REQUEST_HEADERS = {{"User-Agent", "BSC-Swiftmere/7.6"},
                                 {"Accept", "application/json"}};

// The URL keeps the real host name while the connection goes to the local port, so the certificate
// is still checked against that name. Without trust_test_ca no authority file is set, and the test
// authority is unknown to the transport.
std::shared_ptr<poolsift::Transport> transport_to(const std::string& host, int port,
                                                  bool trust_test_ca = true) {
  CurlOptions options;
  if (trust_test_ca) options.ca_file = servers().ca_file;
  options.connect_to = {LocalServers::route(host, port)};
  return poolsift::curl_transport(options);
}

TEST(CurlTransport, RepliesOfAnyStatusComeBackWithTheirHeaders) {
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* header_name;  // must be present with header_value
    const char* header_value;
    const char* absent;  // a header that must not be there
  };
  const Case cases[] = {
      {"/api/v2/ok", 200, R"({"data":[1,2,3]})", "X-Test", "yes", nullptr},
      // Only the final response's headers survive a redirect.
      {"/api/v2/redirect", 200, R"({"data":[1,2,3]})", "X-Test", "yes", "X-Hop"},
      {"/api/v2/missing", 404, R"({"error":"not found"})", "X-Reason", "gone", nullptr},
      {"/api/v2/busy", 429, "slow down", "Retry-After", "30", nullptr},
      // Slower in total than the time-out but never silent for that long.
      {"/api/v2/slow", 200, "12345678", "Content-Length", "8", nullptr},
  };
  // One transport serves all the cases in turn, so a redirect, a 404 or a 429 must not spoil the
  // request after it.
  const auto transport = transport_to(HOST, servers().good_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply =
        transport->send(HttpRequest{"https://" + HOST + c.path, REQUEST_HEADERS, 0.5});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Comparing optionals makes a missing header a plain mismatch instead of a read of an empty
    // optional.
    EXPECT_EQ(header(reply.headers, c.header_name), std::optional<std::string>(c.header_value));
    if (c.absent != nullptr) {
      EXPECT_EQ(header(reply.headers, c.absent), std::nullopt);
    }
  }
}

TEST(CurlTransport, SendsTheRequestHeaders) {
  const auto reply =
      transport_to(HOST, servers().good_port)
          ->send(HttpRequest{"https://" + HOST + "/api/v2/headers", REQUEST_HEADERS, 5});
  ASSERT_EQ(reply.status, 200);
  // The server echoes the headers in the body, one per line. Including the line end in the search
  // makes the value match to its last character, so anything appended to it would fail.
  const auto agent = reply.body.find("User-Agent: BSC-Swiftmere/7.6\n");
  const auto accept = reply.body.find("Accept: application/json\n");
  ASSERT_NE(agent, std::string::npos) << reply.body;
  ASSERT_NE(accept, std::string::npos) << reply.body;
}

// The kind depends on how far the exchange got. No trusted connection, or a redirect that is not
// followed, is a URLError; silence once the request is out is a TimeoutError; a body that breaks
// off or grows too large is an OSError. A handshake that never comes also runs into the time-out,
// yet counts as a URLError because no connection was made.
TEST(CurlTransport, FailuresHaveTheirKind) {
  struct Case {
    const char* name;
    std::string host;  // host in the URL (and certificate name checked)
    int port;          // where the connection really goes
    const char* path;
    // Half a second where the silence itself is tested, to keep the test short; 5 s elsewhere, so
    // that the time-out does not come before the failure expected.
    double timeout;
    bool trust_test_ca;
    const char* kind;
  };
  const auto& s = servers();
  const Case cases[] = {
      {"unknown authority", HOST, s.rogue_port, "/api/v2/ok", 5, true, "URLError"},
      {"system store lacks the test authority", HOST, s.good_port, "/api/v2/ok", 5, false,
       "URLError"},
      {"certificate for another name", "api.gopluslabs.io", s.good_port, "/api/v2/ok", 5, true,
       "URLError"},
      {"refused", HOST, s.refused_port, "/api/v2/ok", 5, true, "URLError"},
      {"no TLS handshake", HOST, s.silent_port, "/api/v2/ok", 0.5, true, "URLError"},
      {"redirect to http", HOST, s.good_port, "/api/v2/to-http", 5, true, "URLError"},
      {"endless redirects", HOST, s.good_port, "/api/v2/loop", 5, true, "URLError"},
      {"no reply after the request", HOST, s.good_port, "/api/v2/hang", 0.5, true, "TimeoutError"},
      {"silence mid-body", HOST, s.good_port, "/api/v2/stall", 0.5, true, "TimeoutError"},
      {"connection cut mid-body", HOST, s.good_port, "/api/v2/cut", 5, true, "OSError"},
      {"body over the size limit", HOST, s.good_port, "/api/v2/big", 5, true, "OSError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host, port and trust differ between cases, so each one gets a transport of its own.
    const auto transport = transport_to(c.host, c.port, c.trust_test_ca);
    try {
      const auto reply =
          transport->send(HttpRequest{"https://" + c.host + c.path, REQUEST_HEADERS, c.timeout});
      // A reply where a failure was due is recorded without leaving the loop, so the remaining
      // cases still run.
      ADD_FAILURE() << "got status " << reply.status;
    } catch (const poolsift::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
      // The message has to name the host that was asked for, not the local address the connection
      // really went to.
      EXPECT_NE(std::string(e.what()).find(c.host), std::string::npos) << e.what();
    }
  }
}

// The same host and path give a 200 over https in the first test, so the scheme is what gets this
// request refused.
TEST(CurlTransport, PlainHttpAddressIsRefused) {
  const auto transport = transport_to(HOST, servers().good_port);
  EXPECT_THROW(transport->send(HttpRequest{"http://" + HOST + "/api/v2/ok", REQUEST_HEADERS, 5}),
               poolsift::URLError);
}

}  // namespace
}  // namespace poolsift_test
