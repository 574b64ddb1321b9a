// How long a scan takes to end after Scanner::cancel(), over the WinHTTP
// transport (plain http to a local server, run under Wine here), in the three
// places a scan waits: the spacing wait, a request that is never answered, a
// trickling body. Prints, per place, the fastest, the median and the slowest run.
//   winhttp_cancel_latency [--runs=N]   (default 20)
// Not a ctest test: it measures, and its figures go to docs/RELIABILITY.md.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cancel_cases.hpp"

int main(int argc, char** argv) {
  using namespace poolsift_test;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  LocalServer server;
  const std::string cassette = "winhttp_cancel_latency.jsonl";
  std::printf("%-50s %5s %9s %9s %9s\n", "where the scan waits (WinHTTP, http)", "runs", "min ms",
              "median ms", "max ms");
  int status = 0;
  for (const CancelCase& c : CANCEL_CASES) {
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
      const CancelRun run =
          cancel_scan(scan_transport(server, c.first), in_place(c, server), cassette);
      if (!run.reached || run.kind != "CancelledError") {
        std::fprintf(stderr, "%s: ended with %s\n", c.name, run.kind.c_str());
        status = 1;
      }
      took.push_back(run.took.count());
    }
    std::sort(took.begin(), took.end());
    std::printf("%-50s %5d %9.2f %9.2f %9.2f\n", c.name, runs, took.front(), took[took.size() / 2],
                took.back());
  }
  std::remove(cassette.c_str());
  return status;
}
