/*
 * Opens or exclusively creates files, returned as owning stdio handles.
 */
#include "open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace poolsift::detail {

File open_file(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

File create_file(const std::string& path) {
  // O_EXCL makes existence check and creation one atomic step.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return nullptr;
  File file(::fdopen(fd, "wb"));
  // fdopen takes over fd only on success.
  if (!file) ::close(fd);
  return file;
}

}  // namespace poolsift::detail
