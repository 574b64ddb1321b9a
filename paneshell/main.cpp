// The program entry: the shell under its start-up guard.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/platform.hpp"
#include "shell.hpp"

int main() {
  paneshell::platform::attach_parent_console();
  try {
    // ROOT and DATA are first computed inside: a failure there reaches the guard.
    return paneshell::guarded([] { paneshell::main(); }, paneshell::DATA,
                              paneshell::platform::show_error_box);
  } catch (...) {
    // The guard itself failed: no report, no box, only the failure.
    const std::string text = paneshell::report_text(std::current_exception());
    std::fprintf(stderr, "%s\n", text.c_str());
    return EXIT_FAILURE;
  }
}
