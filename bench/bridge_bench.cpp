// Google Benchmark programs for the bridge, plus a plain timing mode used by
// reply_encoding_vs_python.sh:
//   bridge_bench --encode-file TEXT [OUT]   seconds per encoding of TEXT as one
//                                           ASCII-only JSON string, by the reply
//                                           encoder and by nlohmann/json's dump, one
//                                           line each (OUT: the reply encoder's bytes)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "fake_toolkit.hpp"
#include "reply_encoding.hpp"

namespace {

using paneshell::Bridge;
using paneshell::json;

// `count` characters of Persian text: two-byte letters and digits, ASCII blanks,
// quotes and line feeds, and a three-byte zero-width non-joiner.
std::string persian_text(std::size_t count) {
  static const std::string LINE = "قیمت \"توکن\" امروز ۱۲٪ بالا رفت؛ خرید\u200Cها زیاد شد\n";
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < LINE.size();) {
    std::size_t n = 1;
    while (i + n < LINE.size() && (static_cast<unsigned char>(LINE[i + n]) & 0xC0U) == 0x80U) ++n;
    chars.push_back(LINE.substr(i, n));
    i += n;
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += chars[i % chars.size()];
  return text;
}

// The caller's side of request(): id test, length test, queueing. Workers run the
// items meanwhile; every batch the bridge is rebuilt (untimed) so the queue stays short.
void request_on_caller(benchmark::State& state, const json& ident, const json& payload) {
  constexpr std::int64_t BATCH = 4096;
  std::optional<Bridge> bridge(std::in_place);
  std::int64_t in_batch = 0;
  for (auto _ : state) {
    bridge->request(ident, payload);
    if (++in_batch == BATCH) {
      state.PauseTiming();
      bridge.emplace();
      in_batch = 0;
      state.ResumeTiming();
    }
  }
}

void BM_request_text_id_small_payload(benchmark::State& state) {
  request_on_caller(state, "0042", {{"op", "echo"}, {"value", 1}});
}
BENCHMARK(BM_request_text_id_small_payload);

void BM_request_number_id_20000_char_payload(benchmark::State& state) {
  request_on_caller(state, 42, persian_text(20000));
}
BENCHMARK(BM_request_number_id_20000_char_payload);

void BM_request_invalid_id(benchmark::State& state) {
  request_on_caller(state, "4 2", {{"op", "echo"}, {"value", 1}});
}
BENCHMARK(BM_request_invalid_id);

void BM_reply_script_20000_persian_chars(benchmark::State& state) {
  const std::string answer = persian_text(20000);
  for (auto _ : state) {
    std::string script = paneshell::reply_script(42, answer);
    benchmark::DoNotOptimize(script);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_reply_script_20000_persian_chars);

// The reference the reply encoder must match byte for byte.
void BM_nlohmann_dump_20000_persian_chars(benchmark::State& state) {
  const std::string answer = persian_text(20000);
  for (auto _ : state) {
    std::string literal = json(answer).dump(-1, ' ', true);
    benchmark::DoNotOptimize(literal);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_nlohmann_dump_20000_persian_chars);

// Requests in, replies recorded by the fake window's UI thread out.
void BM_echo_requests_through_pool(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const json payload = {{"op", "echo"}, {"value", "pong"}};
  for (auto _ : state) {
    state.PauseTiming();
    auto window =
        std::make_shared<paneshell::toolkit::FakeWindow>(paneshell::toolkit::WindowSettings{});
    auto bridge = std::make_unique<Bridge>();
    bridge->_window = window;
    state.ResumeTiming();
    for (std::size_t id = 0; id < count; ++id) bridge->request(id, payload);
    if (!window->wait_for_scripts(count, std::chrono::minutes(5)))
      state.SkipWithError("replies missing");
    state.PauseTiming();
    bridge.reset();
    window.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_echo_requests_through_pool)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Seconds per call of `encode`: best of five runs, each at least 0.2 s long, like
// Python's timeit.repeat.
template <typename Encode>
double seconds_per_call(const Encode& encode) {
  using clock = std::chrono::steady_clock;
  std::size_t sink = 0;
  std::size_t number = 1;
  for (;;) {
    const auto start = clock::now();
    for (std::size_t i = 0; i < number; ++i) sink += encode().size();
    if (clock::now() - start >= std::chrono::milliseconds(200)) break;
    number *= 2;
  }
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = clock::now();
    for (std::size_t i = 0; i < number; ++i) sink += encode().size();
    const std::chrono::duration<double> took = clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(number));
  }
  benchmark::DoNotOptimize(sink);
  return best;
}

int encode_file(const char* path, const char* out_path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ours = [&] { return paneshell::json_string(text); };
  const auto reference = [&] { return json(text).dump(-1, ' ', true); };
  if (ours() != reference()) {
    std::fprintf(stderr, "the reply encoder and nlohmann/json differ on %s\n", path);
    return 1;
  }
  if (out_path) std::ofstream(out_path, std::ios::binary) << ours();
  std::printf("%.9e\n", seconds_per_call(ours));
  std::printf("%.9e\n", seconds_per_call(reference));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--encode-file")
    return encode_file(argv[2], argc > 3 ? argv[3] : nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
