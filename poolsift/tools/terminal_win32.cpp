#include <windows.h>

#include "terminal.hpp"

namespace poolsift_scan {

bool prepare_stderr_terminal() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == INVALID_HANDLE_VALUE || GetConsoleMode(err, &mode) == 0) return false;
  SetConsoleOutputCP(CP_UTF8);  // the progress messages are UTF-8 (Persian)
  // Escape sequences need virtual-terminal processing; without it there is no status line.
  return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace poolsift_scan
