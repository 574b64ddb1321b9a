// CPU time of one scan replayed from examples/sample-scan.jsonl in memory (no
// file reading, virtual time), and of parsing the same reply bodies with a bare
// rapidjson::Document using the reader's flags. Prints their ratio at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <poolsift/poolsift.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A template argument of Parse below, hence a constant. The printed ratio is only meaningful while
// these flags equal the reader's.
constexpr unsigned READER_FLAGS =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;

struct Exchange {
  std::string url;
  poolsift::HttpReply reply;
};

struct Recording {
  double recorded_at = 0;
  std::vector<Exchange> exchanges;
};

// Expects one JSON value per line: first a header with recorded_at, then one exchange per line. A
// file that does not open or a line that does not parse, an empty one included, throws.
Recording load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Recording rec;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    rapidjson::Document d;
    d.Parse(line.c_str(), line.size());
    if (d.HasParseError()) throw std::runtime_error("bad line in " + path);
    if (header) {
      rec.recorded_at = d["recorded_at"].GetDouble();
      header = false;
      continue;
    }
    Exchange e;
    e.url = d["url"].GetString();
    e.reply.status = d["status"].GetInt();
    for (const auto& h : d["headers"].GetArray())
      e.reply.headers.emplace_back(h[0].GetString(), h[1].GetString());
    // Copied by length, so a NUL character inside a body does not cut it short.
    e.reply.body.assign(d["body"].GetString(), d["body"].GetStringLength());
    rec.exchanges.push_back(std::move(e));
  }
  return rec;
}

// Loaded once and kept until the program ends, which the pointers held by MemoryTransport and the
// parsing benchmark rely on.
const Recording& sample() {
  static const Recording rec = load(std::string(SUITE_SOURCE_DIR) + "/examples/sample-scan.jsonl");
  return rec;
}

// Each request takes the next unused exchange of its URL, as a replay does.
class MemoryTransport final : public poolsift::Transport {
 public:
  // Stores pointers into the recording, grouped by URL in recorded order. The recording must
  // outlive this object and its exchanges must not move.
  explicit MemoryTransport(const Recording& rec) {
    for (const auto& e : rec.exchanges) by_url_[e.url].push_back(&e.reply);
  }
  void rewind() { used_.clear(); }
  poolsift::HttpReply send(const poolsift::HttpRequest& request) override {
    auto it = by_url_.find(request.url);
    std::size_t& next = used_[request.url];
    // A URL recorded twice is served at counts 0 and 1; the third request finds 2 >= 2 and throws.
    // An unknown URL throws too, and testing for it first keeps the end iterator from being read.
    if (it == by_url_.end() || next >= it->second.size()) throw poolsift::URLError(request.url);
    return *it->second[next++];
  }

 private:
  std::map<std::string, std::vector<const poolsift::HttpReply*>> by_url_;
  std::map<std::string, std::size_t> used_;
};

// Time moves only through sleep(), which advances both readings at once without waiting. Zero,
// negative and NaN durations fail the test there and change nothing.
class VirtualClock final : public poolsift::Clock {
 public:
  explicit VirtualClock(double start) : start_(start) { rewind(); }
  void rewind() {
    mono_ = 1000;
    now_ = start_;
  }
  double monotonic() override { return mono_; }
  double now() override { return now_; }
  void sleep(double s) override {
    if (s > 0) {
      mono_ += s;
      now_ += s;
    }
  }

 private:
  double start_, mono_ = 0, now_ = 0;
};

void BM_ScanReplay(benchmark::State& state) {
  auto transport = std::make_shared<MemoryTransport>(sample());
  auto clock = std::make_shared<VirtualClock>(sample().recorded_at);
  for (auto _ : state) {
    // Without this the second pass would find its exchanges already used up. Rewinding the clock
    // gives each pass the same times.
    transport->rewind();
    clock->rewind();
    poolsift::Scanner scanner({}, poolsift::ScannerOptions{transport, clock});
    auto result = scanner.scan();
    // Guards the measurement: a scan that stopped early would look fast.
    if (result.examined != 16) state.SkipWithError("unexpected scan result");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ScanReplay)->Unit(benchmark::kMicrosecond);

void BM_ParseRepliesRapidJSON(benchmark::State& state) {
  std::vector<const std::string*> bodies;
  for (const auto& e : sample().exchanges) {
    // Keeps only the bodies of 2xx replies. One iteration parses all of them, to set against one
    // whole scan.
    if (e.reply.status >= 200 && e.reply.status < 300) bodies.push_back(&e.reply.body);
  }
  for (auto _ : state) {
    for (const std::string* body : bodies) {
      rapidjson::Document d;
      d.Parse<READER_FLAGS>(body->data(), body->size());
      benchmark::DoNotOptimize(d.HasParseError());
    }
  }
}
BENCHMARK(BM_ParseRepliesRapidJSON)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows are left out, and a repeated run overwrites the one before. The time is per
      // iteration in the benchmark's own unit, so both must stay registered in microseconds for
      // the text below to be right.
      if (r.run_type == Run::RT_Iteration) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    auto scan = cpu_.find("BM_ScanReplay"), parse = cpu_.find("BM_ParseRepliesRapidJSON");
    // A filter may have left out either benchmark, and a zero time cannot be divided by; no ratio
    // is printed then. With 900 us and 400 us it would be 2.25.
    if (scan == cpu_.end() || parse == cpu_.end() || parse->second <= 0) return;
    std::printf(
        "\nscan CPU per run: %.1f us; bare parsing of its replies: %.1f us; ratio %.2f (target <= "
        "3)\n",
        scan->second, parse->second, scan->second / parse->second);
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, since ReportRuns fills the times it reads.
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
