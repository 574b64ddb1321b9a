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

bool prepare_stdout_colour() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) return false;
  // Colour is an escape sequence too.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// 0 for a handle that is no console (a pipe, a file).
int columns_of(DWORD handle) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(handle), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace

int stderr_columns() { return columns_of(STD_ERROR_HANDLE); }

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int stdout_columns() { return columns_of(STD_OUTPUT_HANDLE); }

}  // namespace poolsift_scan
