// The narrow fopen reads a name in the ANSI code page, which cannot hold every
// name (a Persian user folder under an English Windows, an emoji anywhere).
#include "open_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "utf8.hpp"
#include "win32/wide_text.hpp"

namespace poolsift::detail {

File open_file(const std::string& path, const char* mode) {
  if (!is_utf8(path)) {
    errno = EILSEQ;
    return nullptr;
  }
  return File(_wfopen(widen(path).c_str(), widen(mode).c_str()));
}

File create_file(const std::string& path) {
  if (!is_utf8(path)) {
    errno = EILSEQ;
    return nullptr;
  }
  const int fd =
      _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  File file(_fdopen(fd, "wb"));
  if (!file) _close(fd);
  return file;
}

}  // namespace poolsift::detail
