#pragma once
// poolsift-scan as a function, so that tests can run it against local servers.
#include <functional>
#include <memory>
#include <poolsift/transport.hpp>

namespace poolsift_scan {

// Where a live scan's requests go: the platform's default transport in the
// command; tests route them to local servers.
using LiveTransport = std::function<std::shared_ptr<poolsift::Transport>()>;

// The whole command, arguments in, exit status out: 0 done, 1 the scan ended
// with an error, 2 usage or cassette error, 130 interrupted.
int run_command(int argc, char** argv, const LiveTransport& live_transport);

}  // namespace poolsift_scan
