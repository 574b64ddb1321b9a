#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/platform.hpp"

namespace paneshell::platform {

std::filesystem::path own_module_path() {
  // The kernel's link names the file even when it was started through links.
  return std::filesystem::canonical("/proc/self/exe");
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("the home folder is unknown");
}

const char* environment(const char* name) { return std::getenv(name); }

}  // namespace paneshell::platform
