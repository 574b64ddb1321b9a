/*
 * Passes the path's bytes to fopen unchanged; a null result is never closed.
 */
#include "open_file.hpp"

namespace poolsift::detail {

File open_file(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

}  // namespace poolsift::detail
