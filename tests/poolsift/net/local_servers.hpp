#pragma once
// The peers of the network tests, all on 127.0.0.1 with ephemeral ports and
// reached under real-looking host names through CURLOPT_CONNECT_TO:
//   good    - TLS, certificate for HOST signed by the test authority (ca_file)
//   rogue   - TLS, certificate for HOST signed by an authority nobody trusts
//   silent  - plain TCP that completes the handshake and then says nothing
//   refused - a port where nothing listens
//   fault   - TLS with the good certificate, misbehaving by path (fault_server.hpp)
//   expired - TLS, certificate for HOST by the test authority, expired an hour ago
//   self_signed - TLS, certificate for HOST that signs itself
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace poolsift_test {

inline const std::string HOST = "api.geckoterminal.com";

class LocalServers : public ::testing::Environment {
 public:
  LocalServers();
  ~LocalServers() override;
  void SetUp() override;
  void TearDown() override;

  int good_port = 0;
  int rogue_port = 0;
  int silent_port = 0;
  int refused_port = 0;
  int fault_port = 0;
  int expired_port = 0;
  int self_signed_port = 0;
  std::string ca_file;  // PEM of the test authority

  // CURLOPT_CONNECT_TO entry sending `host`:443 to 127.0.0.1:`port`.
  static std::string route(const std::string& host, int port);
  // Requests that reached the fault server's fault `name` so far.
  int fault_hits(const std::string& name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The environment registered for this test program.
LocalServers& servers();

}  // namespace poolsift_test
