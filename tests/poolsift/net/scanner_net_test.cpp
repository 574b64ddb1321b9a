// Scanner::get over the real libcurl transport and system clock.
#include <gtest/gtest.h>

#include <string>

#include "local_servers.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/scanner.hpp"

namespace poolsift_test {
namespace {

// "https://host/path" -> "host"
std::string host_of(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

TEST(ScannerOverTls, GetSendsTheQueryAndHeadersAndParsesTheReply) {
  poolsift::CurlOptions options;
  options.ca_file = servers().ca_file;
  // Keeps the production URL and host name but connects to the local good server, so its
  // certificate must cover that name.
  options.connect_to = {LocalServers::route(host_of(poolsift::GT), servers().good_port)};
  std::vector<std::string> messages;
  poolsift::Scanner scanner(
      [&messages](const std::string& msg) { messages.push_back(msg); },
      poolsift::ScannerOptions{poolsift::curl_transport(options), poolsift::system_clock()});

  const poolsift::Value reply = scanner.get(poolsift::GT + "/networks/bsc/echo",
                                            poolsift::Record{{"page", 2}, {"q", "a b/é"}});

  // The part of the base URL from the first slash after the host, which the echoed target has to
  // begin with.
  const std::string path =
      poolsift::GT.substr(poolsift::GT.find('/', poolsift::GT.find("://") + 3));
  // In the query a space becomes "+", the slash "%2F", and é its two UTF-8 bytes, "%C3%A9".
  EXPECT_EQ(reply["target"].as_text(), path + "/networks/bsc/echo?page=2&q=a+b%2F%C3%A9");
  EXPECT_EQ(reply["user_agent"].as_text(), "BSC-Swiftmere/7.6");
  EXPECT_EQ(reply["accept"].as_text(), "application/json");
  EXPECT_GT(scanner.last_gt, 0.0);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace poolsift_test
