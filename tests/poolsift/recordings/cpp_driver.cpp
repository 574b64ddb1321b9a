// The recordings table's driver for the C++ API: replays the recording named
// by its argument with open_cassette and one Scanner, as a C++ caller would.
//   stdout: the result's JSON, one line
//   stderr: each progress message, "warning: <text>" for the replay's warning,
//           and "<kind>: <message>" for the failure that ended it
//   exit:   0 a result, 1 the scan failed, 2 the recording could not be opened
#include <exception>
#include <iostream>
#include <optional>
#include <poolsift/poolsift.hpp>
#include <string>
#ifdef _WIN32
#include <windows.h>
// Leaves out what windows.h leaves out with WIN32_LEAN_AND_MEAN too.
#include <shellapi.h>
#endif

namespace {

// The path the driver was given, as UTF-8 text (the library's paths): on
// Windows from the UTF-16 command line, whatever the ANSI code page.
std::string path_argument(char** argv) {
#ifdef _WIN32
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string path;
  if (wide != nullptr && count == 2) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
      path.resize(static_cast<std::size_t>(size - 1));
      WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, path.data(), size, nullptr, nullptr);
    }
  }
  LocalFree(wide);
  return path;
#else
  return argv[1];
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cpp_driver RECORDING\n";
    return 64;
  }
  std::optional<poolsift::Replay> replay;
  try {
    replay = poolsift::open_cassette(path_argument(argv));
  } catch (const poolsift::Error& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 2;
  }
  if (!replay->warning.empty()) std::cerr << "warning: " << replay->warning << "\n";
  poolsift::Scanner scanner([](const std::string& message) { std::cerr << message << "\n"; },
                            poolsift::ScannerOptions{replay->transport, replay->clock});
  try {
    std::cout << poolsift::to_json(scanner.scan()) << "\n";
    return 0;
  } catch (const poolsift::Error& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
}
