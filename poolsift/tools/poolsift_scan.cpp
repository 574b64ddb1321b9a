// poolsift-scan: one scan or a watch of them, progress on stderr, the five best
// on stdout. The entry (entry_*.cpp) hands over the arguments as UTF-8.
#include <poolsift/poolsift.hpp>

#include "command.hpp"
#include "entry.hpp"

int poolsift_scan::run(int argc, char** argv) {
  return run_command(argc, argv, [] { return poolsift::default_transport(); });
}
