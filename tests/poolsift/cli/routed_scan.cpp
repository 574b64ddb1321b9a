// poolsift-scan with its live requests sent to a local test server: libcurl
// trusting the test authority in POOLSIFT_TEST_CA_FILE, every host connected to
// 127.0.0.1 at POOLSIFT_TEST_PORT. Everything else is the command itself.
#include <cstdlib>
#include <poolsift/poolsift.hpp>
#include <string>

#include "command.hpp"

int main(int argc, char** argv) {
  return poolsift_scan::run_command(argc, argv, [] {
    const char* ca_file = std::getenv("POOLSIFT_TEST_CA_FILE");
    const char* port = std::getenv("POOLSIFT_TEST_PORT");
    poolsift::CurlOptions options;
    options.ca_file = ca_file ? ca_file : "";
    // Any host, port 443, to the local server; the certificate still has to name the host.
    if (port) options.connect_to = {std::string(":443:127.0.0.1:") + port};
    return poolsift::curl_transport(options);
  });
}
