// The narrow fopen reads a name in the ANSI code page, which cannot hold every
// name (a Persian user folder under an English Windows, an emoji anywhere).
#include "open_file.hpp"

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

}  // namespace poolsift::detail
