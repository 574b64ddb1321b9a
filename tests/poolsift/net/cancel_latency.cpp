// How long a scan takes to end after Scanner::cancel(), over the libcurl
// transport, real TLS and the local servers, in the three places a scan waits:
// the spacing wait, a request that is never answered, a trickling body.
// Prints, per place, the fastest, the median and the slowest of the runs.
//   poolsift_cancel_latency [--runs=N]   (default 20)
// Not a ctest test: it measures, and its figures go to docs/RELIABILITY.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cancel_cases.hpp"

namespace poolsift_test {
namespace {

int runs = 20;

TEST(CancelLatency, FromCancelToTheEndOfTheScan) {
  const std::string cassette =
      (std::filesystem::path(::testing::TempDir()) / "cancel_latency.jsonl").string();
  std::printf("%-50s %5s %9s %9s %9s\n", "where the scan waits (libcurl, TLS)", "runs", "min ms",
              "median ms", "max ms");
  for (const CancelCase& c : CANCEL_CASES) {
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
      const CancelRun run = cancel_scan(scan_transport(c.fault), in_place(c), cassette);
      ASSERT_TRUE(run.reached) << c.name;
      ASSERT_EQ(run.kind, "CancelledError") << c.name;
      took.push_back(run.took.count());
    }
    std::sort(took.begin(), took.end());
    std::printf("%-50s %5d %9.2f %9.2f %9.2f\n", c.name, runs, took.front(), took[took.size() / 2],
                took.back());
  }
}

}  // namespace
}  // namespace poolsift_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) poolsift_test::runs = std::atoi(argv[i] + 7);
  }
  if (poolsift_test::runs < 1) poolsift_test::runs = 1;
  return RUN_ALL_TESTS();
}
