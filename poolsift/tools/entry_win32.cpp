// A Windows program's narrow argv is in the ANSI code page, which loses every
// character outside it (a Persian user folder under an English Windows, an
// emoji anywhere), and a console shows narrow bytes in a code page of its own.
// So the arguments come in as UTF-16 (wmain) and leave as UTF-8; std::cout and
// std::cerr write through WriteConsoleW while they are a console, and UTF-8
// bytes, as elsewhere, when redirected to a file or a pipe.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "entry.hpp"
#include "win32/wide_text.hpp"

namespace {

// Bytes at the end of `text` that begin a UTF-8 sequence without finishing it.
std::size_t incomplete_tail(const char* text, std::size_t size) {
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// UTF-8 text to a console as UTF-16. A character cut by the end of the buffer
// waits there for the rest of it.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!write_whole_characters()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return write_whole_characters() ? 0 : -1; }

 private:
  bool write_whole_characters() {
    const auto held = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t whole = held - incomplete_tail(pbase(), held);
    const std::wstring text = poolsift::detail::widen({pbase(), whole});
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
      const auto part = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
      DWORD written = 0;
      ok = WriteConsoleW(console_, text.data() + done, part, &written, nullptr) != 0 && written > 0;
      done += written;
    }
    const std::size_t kept = held - whole;
    std::memmove(buffer_, buffer_ + whole, kept);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(kept));
    return ok;
  }

  HANDLE console_;
  char buffer_[4096];
};

// Points `stream` at the console while the standard handle `which` is one, and
// back at its own buffer when the command ends.
class ConsoleStream {
 public:
  ConsoleStream(std::ostream& stream, DWORD which) : stream_(stream) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0)
      return;
    buffer_.emplace(handle);
    previous_ = stream_.rdbuf(&*buffer_);
  }
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;
  ~ConsoleStream() {
    if (!buffer_) return;
    stream_.flush();
    stream_.rdbuf(previous_);
  }

 private:
  std::ostream& stream_;
  std::optional<ConsoleBuffer> buffer_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // First: switching stdio synchronisation off gives the streams new buffers.
  std::ios::sync_with_stdio(false);
  const ConsoleStream out(std::cout, STD_OUTPUT_HANDLE);
  const ConsoleStream err(std::cerr, STD_ERROR_HANDLE);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(poolsift::detail::narrow(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return poolsift_scan::run(argc, pointers.data());
}
