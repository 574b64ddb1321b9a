// poolsift-scan: one scan or a watch of them, progress on stderr, the five best
// on stdout.
#include <poolsift/poolsift.hpp>

#include "command.hpp"

int main(int argc, char** argv) {
  return poolsift_scan::run_command(argc, argv, [] { return poolsift::default_transport(); });
}
