#pragma once
// Files named by UTF-8 text: the cassettes the library reads and writes.
#include <cstdio>
#include <memory>
#include <string>

namespace poolsift::detail {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// std::fopen of the file that the UTF-8 text `path` names, with fopen's `mode`
// ("rb", "wb"); null with errno set when it cannot be opened. On Windows the name
// goes to the wide API, so the same file opens under any code page and in any
// host process; a name that is not UTF-8 names no file there (EILSEQ) rather
// than a file with U+FFFD in its name. Elsewhere a name is the file system's bytes.
File open_file(const std::string& path, const char* mode);

// A new file for writing ("wb"), made only where no file of that name exists:
// null with errno EEXIST when one does, so nothing of it changes.
File create_file(const std::string& path);

}  // namespace poolsift::detail
