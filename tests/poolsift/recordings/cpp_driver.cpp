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

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cpp_driver RECORDING\n";
    return 64;
  }
  std::optional<poolsift::Replay> replay;
  try {
    replay = poolsift::open_cassette(argv[1]);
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
