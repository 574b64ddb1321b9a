#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "terminal.hpp"

namespace poolsift_scan {

bool prepare_stderr_terminal() {
  if (isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace poolsift_scan
