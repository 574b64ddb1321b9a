/*
 * Answers the terminal questions with isatty, TERM and the window-size ioctl; nothing is switched
 * on here, so the two prepare functions only test their descriptor.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "terminal.hpp"

namespace poolsift_scan {
namespace {

bool smart_terminal(int fd) {
  if (isatty(fd) == 0) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as capable; only the exact value dumb is refused.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

bool prepare_stderr_terminal() { return smart_terminal(STDERR_FILENO); }

bool prepare_stdout_colour() { return smart_terminal(STDOUT_FILENO); }

namespace {

int columns_of(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

int stderr_columns() { return columns_of(STDERR_FILENO); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

int stdout_columns() { return columns_of(STDOUT_FILENO); }

}  // namespace poolsift_scan
